#pragma once
// The owner's three choices that the service keeps for this registered PC: its renderer name,
// whether the Discord renderer role is shown, whether the graphics card is shown in the status
// image; and the task that brings the service's copy up to date with the settings.
//
// The settings save stores a change and marks it as waiting (state/preferences_mark.h); the
// task sends it when the service next answers: right after a save, before and after every
// renderer status refresh (get_worker_stats, the start's synchronisation, a connect, sign-in),
// and by the retry that every failure arms for its back-off (PreferencesSender below). One
// attempt runs at a time; a failed send holds the next attempt off for the back-off, except that
// a failure to reach the service is tried again as soon as the service has answered another
// request. A success clears the mark unless the settings changed meanwhile. Without a session,
// or on a PC the settings do not show registered for the account, the change simply waits.

#include "base/error.h"
#include "records/app_config.h"
#include "records/json.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The name sent for a PC whose `serverName` is blank.
inline constexpr std::string_view kDefaultServerName = "Pylo PC";

// The PATCH body: machineId, name, showDiscordRendererRole, showGpuInStatusImage in this
// order. Fails like normalize_server_name for a non-blank name that does not fit. Pure.
Result<json::Value> server_preferences_body(const AppConfig& config, std::string_view machine_id);

// Sends the preferences of `config` (the caller's copy; the settings are not loaded here) with
// PATCH /servers/me and the account's `access_token`. Saves nothing, sends no event, logs
// nothing. Errors, nothing sent: Config for a blank machine id (checked before the name),
// InvalidInput for a name of more than 18 characters. Then Http for a transport failure and
// check_api_response's errors; a 2xx reply is success whatever its body.
boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const std::string& access_token,
                                                       const AppConfig& config);

// Logged once while a change waits for a session.
inline constexpr std::string_view kPreferencesWaitForLogin =
    "Server worker settings saved locally; log in to sync Discord/status preferences";
// Logged once while a change waits after a failed attempt, followed by the error's display text.
inline constexpr std::string_view kPreferencesWaitPrefix =
    "Server worker preferences saved locally; the service's copy will be updated when it answers: ";
// Logged when the service took the waiting change.
inline constexpr std::string_view kPreferencesSentLog = "Server worker preferences sent to the service";

// Whether the service answered a request just before: a failure to reach it is then tried again
// at once, whatever its back-off.
enum class ServiceAnswered : bool { No, Yes };

// The one sender of a waiting change: the worker's (WorkerController::preferences()), one per
// application state. It owns the attempts' bookkeeping and the retry's timer; the waiting mark and
// its reason stay on disk (state/preferences_mark.h), where the snapshot reads them.
//
// Every failure, of the send or of the session step before it (a keyring that cannot give the
// token), records its reason in the mark and arms the retry for its own back-off: 2 min, doubled
// after each failure up to 15 min, reset by a success. A later failure moves the armed retry to its
// own time; nothing but a success disarms it. The retry is a task on the io executor of the failed
// attempt that sleeps until the armed time, so a runtime that stops ends it.
//
// All members may be called from any thread; the coroutines run on any io executor and never
// hold the sender's lock across a wait.
class PreferencesSender {
  public:
    struct BackOff {
        std::chrono::milliseconds first{std::chrono::minutes(2)};
        std::chrono::milliseconds max{std::chrono::minutes(15)};
    };

    PreferencesSender() = default;
    PreferencesSender(const PreferencesSender&) = delete;
    PreferencesSender& operator=(const PreferencesSender&) = delete;

    // Takes effect at the next failure.
    void set_back_off(BackOff back_off);

    // Successful sends in this run; counted under the settings lock as the mark is cleared, so
    // that a status reply asked for before a send is not taken for the service's newer word.
    std::uint64_t sends() const;

    // Sends the stored preferences with `access_token` when a change waits, the settings show
    // this PC registered for the account, no attempt is under way and no back-off holds. Never
    // fails: the outcome is the mark's (cleared, or its reason), the log's and a snapshot's.
    boost::asio::awaitable<void> send_waiting(AppHandle& app, const std::string& access_token,
                                              ServiceAnswered answered);

    // The session step before a send failed with `error` (the keyring cannot give the token, the
    // refresh failed): its reason becomes the mark's and the retry is armed.
    boost::asio::awaitable<void> session_failed(AppHandle& app, const AppError& error);

    // Logs `line` unless the log said since the last send that the copy waits. Blocks (push_log).
    void tell_waiting_once(AppHandle& app, std::string line);

  private:
    using Clock = std::chrono::steady_clock;
    enum class Failed : bool { Session, Send };

    boost::asio::awaitable<void> failed(AppHandle& app, const AppError& error, Failed step);
    // Under mutex_: arms the retry for `at`; gives the number of a new waker to start (outside
    // the lock) when none sleeps until then or before.
    std::optional<std::uint64_t> arm_locked(Clock::time_point at);
    boost::asio::awaitable<void> wake_at(AppHandle& app, std::uint64_t waker, Clock::time_point at);
    bool record_sent(AppHandle& app, const AppConfig& sent);

    mutable std::mutex mutex_; // guards the members below
    BackOff back_off_;
    // One attempt at a time.
    bool in_flight_ = false;
    // After a failed send no attempt starts before this, except one right after the service
    // answered another request when the failure was that it could not be reached.
    Clock::time_point next_attempt_{};
    bool unreachable_ = false;
    // The back-off in force; zero after a success.
    std::chrono::milliseconds delay_{0};
    // The armed retry, and the waker that sleeps for it: the one numbered waker_ sleeps until
    // waking_at_ (none: no waker sleeps). An older waker that wakes finds another number and ends.
    std::optional<Clock::time_point> retry_at_;
    std::optional<Clock::time_point> waking_at_;
    std::uint64_t waker_ = 0;
    // The log says that the copy waits: said once until it is sent.
    bool told_waiting_ = false;
    std::uint64_t sends_ = 0;
};

// The sender of the state behind `app` (its WorkerController's); throws std::logic_error for a
// state made without a server worker, as worker_controller does.
PreferencesSender& preferences_sender(AppHandle& app);

// preferences_sender(app).send_waiting(...).
boost::asio::awaitable<void> send_waiting_preferences(AppHandle& app, const std::string& access_token,
                                                      ServiceAnswered answered);

// What a save starts when a change waits (a task of its own on `executor`; returns at once):
// a fresh session (none: the change waits, said once in the log), then the send on a PC
// registered here, or, when `changed` on a PC the settings do not show registered, the renderer
// status refresh, which sends once the service counts the PC as registered.
void start_preferences_sync(AppHandle& app, const boost::asio::any_io_executor& executor, bool changed);

} // namespace pylo
