#pragma once
// The small commands the shell answers itself on the UI thread: the local history, stopping the
// watcher, opening the logs folder and the community invite, start at log-in, and the two pickers
// (which answer later, once the user has chosen or cancelled).

#include "records/json.h"
#include "base/error.h"

#include <functional>
#include <chrono>
#include <string_view>
#include <optional>
#include <string>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

class FileChooser;

// The community's Discord server, opened by open_discord_invite.
inline constexpr std::string_view kDiscordInviteUrl = "https://discord.gg/pylo";
// The desktop's opener for folders and web addresses.
inline constexpr const char* kOpenProgram = "xdg-open";

// The stored history as a JSON array, newest first.
Result<json::Value> get_history(AppHandle& app);
Status stop_watcher(AppHandle& app);
// How long the desktop's opener is given to say that it opened a folder.
inline constexpr std::chrono::milliseconds kOpenerAnswerTime{4000};
// Hands the logs folder to the desktop's opener and watches it for up to `wait`: null when it
// confirmed (ended with status 0), else {"logsDir": the folder's path, "opener": why} so that the
// page can show where the folder is, with a log line that says why: "notStarted" (it could not be
// started), "refused" (it ended with a failure) or "pending" (it had not answered yet; it goes
// on, and may still open the folder). Blocking (up to `wait`): never on an io thread.
Result<json::Value> open_logs_dir(AppHandle& app, std::chrono::milliseconds wait = kOpenerAnswerTime);
// Writes or removes the session's autostart entry, then stores `autostart` (only when it
// changed). A failed write or removal fails with the entry's error and stores nothing; a store
// that fails puts the entry back as it was. Sends a snapshot on success.
Status set_autostart(AppHandle& app, bool enabled);
// Hands the invite address to the desktop's default browser without waiting; Process "failed to
// open Discord invite: {system text}" when that cannot be started.
Status open_discord_invite(AppHandle& app);
// Hands the release page of this run's update check (`kept_page`, ClientUpdateCheck::release_page)
// to the desktop's default browser without waiting, when `url` is exactly that page; any other
// address (or any before a check has answered) is refused with InvalidInput, since the opener would
// open files and other schemes as readily. The kept page, too, must be an https address of
// printable text (InvalidInput otherwise). Process when the opener cannot be started.
Status open_release_page(const std::optional<std::string>& kept_page, std::string_view url);
// A picker's answer, given on the UI thread once the chooser is closed.
using PickerDone = std::function<void(Result<json::Value>)>;
// Opens the renderer's file chooser and returns; `done` gets the chosen program as a JSON string,
// null when the chooser was cancelled, or the failure (a settings load that fails answers before
// any chooser opens; a chosen file that is not a program, is_renderer_program, is InvalidInput
// kRendererNotAProgram). `app` and `chooser` must outlive the chooser. UI thread.
void select_renderer_path(AppHandle& app, FileChooser& chooser, PickerDone done);
// As select_renderer_path for the osu!stable folder: the chosen folder after the osu!stable root
// check (its checked form), or null.
void select_osu_stable_path(AppHandle& app, FileChooser& chooser, PickerDone done);

} // namespace pylo::shell
