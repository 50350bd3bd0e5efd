#pragma once
// Where the local osu!stable installation is, which of its folders the Auto Renderer uses, and
// whether a folder the user typed is acceptable. The installation is only ever read.
//
// Every function here queries the file system afresh and blocks on it; nothing is cached, so a
// folder created or removed in the meantime shows at the next call. No shared state.

#include "base/error.h"
#include "state/osu_stable_facts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

struct AppConfig;

// A successful detection; a plain value copied freely into tasks. All paths are canonical and
// the three folders lie inside `root` (compared component by component).
struct OsuStablePaths {
    std::filesystem::path root;
    std::filesystem::path replay_dir;                       // root's Data/r
    std::filesystem::path songs_dir;                        // root's Songs
    std::optional<std::filesystem::path> stable_replay_dir; // root's Replays, when it is a folder

    bool operator==(const OsuStablePaths&) const = default;
};

// The installation as the UI shows it. When `osu_stable_detected` is false, every path is absent
// and every other flag false. `osu!.db` is not looked at.
struct OsuStableStatus {
    std::optional<std::filesystem::path> osu_stable_root;   // canonical root, when it is a folder
    std::optional<std::filesystem::path> replay_dir;        // root's Data/r, when a folder
    std::optional<std::filesystem::path> stable_replay_dir; // root's Replays, when a folder
    std::optional<std::filesystem::path> songs_dir;         // root's Songs, when a folder
    bool osu_stable_detected = false;
    bool replay_dir_ready = false; // Data/r or Replays is a folder
    bool stable_replay_dir_ready = false;
    bool songs_dir_ready = false;

    bool operator==(const OsuStableStatus&) const = default;
};

// The root candidate before any validation: the trimmed override when it is not blank (taken as
// it is), otherwise the folder `osu!` inside `local_app_data` when that is an existing folder.
// `local_app_data` is absent when the platform has no such folder.
std::optional<std::filesystem::path>
default_osu_stable_root(std::string_view override_text,
                        const std::optional<std::filesystem::path>& local_app_data);

// The path rules for one folder of the installation: absolute, no "..", not a network path,
// resolvable, a folder. Returns the canonical form, or an InvalidInput error.
Result<std::filesystem::path> validate_osu_stable_dir(const std::filesystem::path& path);

// The installation for the watcher start: InvalidInput errors of the path rules, Config errors
// when there is no candidate or a folder leads out of the root.
Result<OsuStablePaths> detect_osu_stable(std::string_view override_text,
                                         const std::optional<std::filesystem::path>& local_app_data);

// The folders to watch: `replay_dir`, then `stable_replay_dir` when present.
std::vector<std::filesystem::path> replay_watch_dirs(const OsuStablePaths& paths);

// The status for the state snapshot; never fails (failures leave fields absent or false). Unlike
// detection it applies no path rules: a relative override resolves against the working folder.
OsuStableStatus resolve_osu_stable_status(std::string_view override_text,
                                          const std::optional<std::filesystem::path>& local_app_data);

// The settings check of a typed or picked root: the validated root as display text, or an
// empty text when the input is blank (the default then applies). InvalidInput errors.
Result<std::string> validate_osu_stable_root(std::string_view input);

// The three above with the folder osu!stable sees as its local application data
// (platform::windows_local_app_data_dir: $LOCALAPPDATA, else the Wine prefix's, else the XDG data
// folder), looked up at every call.
std::optional<std::filesystem::path> default_osu_stable_root(std::string_view override_text);
Result<OsuStablePaths> detect_osu_stable(std::string_view override_text);
OsuStableStatus resolve_osu_stable_status(std::string_view override_text);

// Detection and status from the settings' `osuStablePathOverride`, with the platform's folder.
Result<OsuStablePaths> detect_osu_stable(const AppConfig& config);
OsuStableStatus resolve_osu_stable_status(const AppConfig& config);

// A path as display text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// The state snapshot's osu!stable probe: the status for the settings' `osuStablePathOverride`
// with the folder osu!stable sees as its local application data (the same as the watcher's),
// the folders as display text. Never fails; blocking (file metadata).
OsuStableFacts osu_stable_snapshot(const AppConfig& config);

} // namespace pylo
