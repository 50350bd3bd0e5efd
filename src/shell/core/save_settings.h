#pragma once
// The `save_settings` command: checks and normalises the settings form, writes or deletes the
// webhook secret, merges the form into the stored settings and saves them, re-applies start at
// log-in when its two settings changed, and marks the server worker's preferences as waiting for
// the service when they changed (or the service's copy is not known to match on a registered
// PC); the worker's own task sends them (work/worker/preferences.h). Nothing here waits for the
// network.

#include "records/app_config.h"
#include "shell/core/command_table.h"
#include "shell/core/save_settings_input.h"
#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pylo {
class AppHandle;
}

namespace pylo::shell {

// What the save hands the server worker: its task that sends the preferences to the service.
class ServerPreferenceSync {
  public:
    virtual ~ServerPreferenceSync() = default;
    // Starts, on `executor`, the task that sends a change that waits; returns at once.
    // `changed`: this save changed one of the three preferences.
    virtual void preferences_saved(AppHandle& app, const boost::asio::any_io_executor& executor,
                                   bool changed) = 0;
};

// The whole command. Stops at the first failing step with its error, and a failed save changes
// nothing: the settings are stored before the session's start and the webhook are written, and
// are put back when either of those fails. On failure neither "Settings saved" is logged nor a
// snapshot sent, except that a webhook the keyring cannot take now fails its own field after
// everything else was stored and logged (an InvalidInput naming the field, with the keyring's
// code). A stored change of the
// worker preferences is no failure whatever the service does: it waits for the worker's task,
// started through `sync` (none: the program has no server worker; the change waits).
boost::asio::awaitable<Status> save_settings(AppHandle& app, SaveSettingsInput input,
                                             ServerPreferenceSync* sync);
// The same, giving on success the number of its store (state/config_store.h's settings_stores).
boost::asio::awaitable<Result<std::uint64_t>> save_settings_numbered(AppHandle& app, SaveSettingsInput input,
                                                                     ServerPreferenceSync* sync);

// The command: reads the page argument `input` (a rejection names it) and runs the save. Its
// value is {"settingsStores": n}, n the number of the save's store: the page takes the settings of
// no snapshot that includes fewer stores (AppState::settings_stores).
boost::asio::awaitable<CommandReply> save_settings_command(AppHandle& app, json::Value args,
                                                           ServerPreferenceSync* sync);

// Steps before any network call: the checks (a renderer path or osu!stable folder that differs
// from the stored one gets its picker's check: InvalidInput kRendererNotAProgram or the folder's
// own; the stored ones are not looked at again), the merge into the stored settings and their
// save with the mark of a change of the worker preferences that waits for the service (written
// under the settings lock with the settings), then start at log-in and the webhook secret; a
// failure of either of those two puts the form's settings back. Gives the saved
// settings, whether the worker preferences changed and whether a change of them waits.
struct SavedSettings {
    AppConfig config;
    bool preferences_changed = false;
    bool preferences_waiting = false;
    // The webhook typed was not stored because the keyring cannot take it now
    // (platform::secret_unavailable); every other setting was.
    std::optional<AppError> webhook_not_saved;
    // The number of the settings' store (state/config_store.h's settings_stores).
    std::uint64_t store = 0;
};
Result<SavedSettings> save_settings_locally(AppHandle& app, const SaveSettingsInput& input);

} // namespace pylo::shell
