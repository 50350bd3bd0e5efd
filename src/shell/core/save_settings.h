#pragma once
// The `save_settings` command: checks and normalises the settings form, writes or deletes the
// webhook secret, merges the form into the stored settings and saves them, re-applies start at
// log-in when its two settings changed, and sends the server worker's preferences to the service
// when they changed or this PC is the account's registered renderer.

#include "records/app_config.h"
#include "shell/core/command_table.h"
#include "shell/core/save_settings_input.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

// What the save needs of the session and the server worker. Runs on the runtime; each call may
// wait on the network.
class ServerPreferenceSync {
  public:
    virtual ~ServerPreferenceSync() = default;
    // The access token of a fresh session, or none when nobody is signed in.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>>
    ensure_fresh_session(AppHandle& app) = 0;
    // Refreshes this PC's registration from the service (the settings file may change); whether
    // the service counts it as a registered renderer of the account.
    virtual boost::asio::awaitable<Result<bool>> refresh_renderer_registered(AppHandle& app,
                                                                             const std::string& token) = 0;
    virtual boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const AppConfig& config,
                                                                   const std::string& token) = 0;
};

inline constexpr const char* kPreferencesSavedLocally =
    "Server worker settings saved locally; log in to sync Discord/status preferences";

// The whole command. Stops at the first failing step with its error; nothing done before is
// undone, and on failure neither "Settings saved" is logged nor a snapshot sent. A failure of the
// session or of the service once the settings are stored keeps its kind and text and carries the
// code PreferencesNotSynced: the settings are stored, only the service's copy is not. Without
// `sync` the worker preferences are not sent (the program has no server worker yet).
boost::asio::awaitable<Status> save_settings(AppHandle& app, SaveSettingsInput input,
                                             ServerPreferenceSync* sync);

// The command: reads the page argument `input` (a rejection names it) and runs the save.
boost::asio::awaitable<CommandReply> save_settings_command(AppHandle& app, json::Value args,
                                                           ServerPreferenceSync* sync);

// Steps before any network call: the checks (a renderer path that differs from the stored one must
// name a program, as the renderer picker's choice must: InvalidInput kRendererNotAProgram), the
// webhook secret, the merge into the stored
// settings, the save and start at log-in. Gives the saved settings and whether the worker
// preferences changed.
struct SavedSettings {
    AppConfig config;
    bool preferences_changed = false;
    // The webhook typed was not stored because the keyring cannot take it now
    // (platform::secret_unavailable); every other setting was.
    std::optional<AppError> webhook_not_saved;
};
Result<SavedSettings> save_settings_locally(AppHandle& app, const SaveSettingsInput& input);

} // namespace pylo::shell
