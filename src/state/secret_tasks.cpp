/*
 * Wraps the blocking secret store in coroutines by handing each store call to run_blocking and
 * resuming with its result. Reads, non-blank writes and the unlock first wait for a keyring ask
 * already under way, through one shared helper; that wait reports nothing, so the store call after
 * it alone decides the outcome. The two protection routines also open the key and turn the place
 * it was found into log lines. Tasks keep references to the AppHandle across suspensions, so it
 * must outlive them.
 */
#include "state/secret_tasks.h"

#include "platform/runtime.h"
#include "records/text.h"
#include "state/log.h"
#include "state/managed_state.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <memory>

namespace pylo {

namespace {

// Waits on the caller's executor while another thread asks the keyring, as a blocked call
// waits for that ask's answer: woken by the thread that got it, or at the ask's own bound.
boost::asio::awaitable<void> await_keyring_answer(AppHandle& app, platform::KeyringPrompt prompt) {
    const auto& protection = app.state().paths.protection;
    // Without a protection object the store uses the key file alone, so there is no ask to wait
    // for.
    if (!protection) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // A fresh timer for each round: a late callback from an earlier round still holds its own
        // timer and cannot cut the new wait short.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor);
        std::chrono::steady_clock::time_point until;
        // The answer cancels the wait on the waiter's own executor (a strand), never beside it.
        if (!protection->when_answered(
                prompt, [executor, timer] { boost::asio::post(executor, [timer] { timer->cancel(); }); }, until))
            co_return;
        if (std::chrono::steady_clock::now() >= until) co_return;
        timer->expires_at(until);
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        // An error means the answer cancelled the timer, so the loop looks again, as another ask
        // may have begun by then.
        if (!ec) co_return; // the ask's bound passed without its answer
    }
}

} // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> read_secret_async(AppHandle& app, SecretKind kind) {
    co_await await_keyring_answer(app, platform::KeyringPrompt::Never);
    co_return co_await run_blocking([&app, kind] { return read_secret(app.state(), kind); });
}

boost::asio::awaitable<Status> write_secret_async(AppHandle& app, SecretKind kind, std::string value) {
    // A blank value deletes, which needs no key.
    if (!text::is_blank(value)) co_await await_keyring_answer(app, platform::KeyringPrompt::Never);
    // The lambda may borrow `value` because the string lives in this coroutine's frame, which
    // stays suspended until the blocking call is done.
    co_return co_await run_blocking([&app, kind, &value] { return write_secret(app.state(), kind, value); });
}

boost::asio::awaitable<Status> write_secret_pair_async(AppHandle& app, SecretKind first, std::string first_value,
                                                       SecretKind second, std::string second_value) {
    // One non-blank value is enough to need the key; two blank ones only delete.
    if (!text::is_blank(first_value) || !text::is_blank(second_value))
        co_await await_keyring_answer(app, platform::KeyringPrompt::Never);
    co_return co_await run_blocking([&app, first, &first_value, second, &second_value] {
        return write_secret_pair(app.state(), first, first_value, second, second_value);
    });
}

boost::asio::awaitable<Status> delete_secret_async(AppHandle& app, SecretKind kind) {
    // Removing a file needs no key, so this goes ahead even while the keyring is silent.
    co_return co_await run_blocking([&app, kind] { return delete_secret(app.state(), kind); });
}

std::string secret_protection_text(platform::ProtectionKeyPlace place) {
    switch (place) {
    case platform::ProtectionKeyPlace::NotAsked:
        break;
    case platform::ProtectionKeyPlace::KeyFile:
        return "Secrets are protected by the key file in the config folder: no desktop keyring (Secret Service) "
               "runs on the session bus";
    case platform::ProtectionKeyPlace::KeyringNoDefault:
        return fmt::format("Secrets are protected by the key file in the config folder: the desktop keyring has no "
                           "default keyring to hold the key (create {}, and the key moves there)",
                           platform::desktop_keyring_names().new_default);
    case platform::ProtectionKeyPlace::Keyring:
        return "Secrets are protected by a key in the desktop keyring (Secret Service)";
    case platform::ProtectionKeyPlace::KeyringLocked:
        return "Secrets are protected by a key in the desktop keyring, which is locked: Unlock, Login or saving "
               "the webhook asks to unlock it; the secrets are read again at their next use";
    case platform::ProtectionKeyPlace::KeyringNotAnswering:
        return "Secrets are protected by a key in the desktop keyring, which is not answering: the secrets are "
               "read again at their next use";
    }
    // Reached for NotAsked; callers test for the empty text and log nothing.
    return {};
}

boost::asio::awaitable<void> open_secret_protection(AppHandle& app) {
    std::vector<std::string> lines = co_await run_blocking([&app] {
        std::vector<std::string> out;
        const auto& protection = app.state().paths.protection;
        if (!protection) return out;
        // Opening comes before the check below, so the place is logged first. With a locked
        // keyring and a stored secret this gives two lines; with a readable store, one.
        out.push_back(secret_protection_text(protection->open()));
        if (std::optional<AppError> why = secrets_unavailable(app.state().paths))
            out.push_back("Saved sign-in or webhook not readable now: " + why->message());
        return out;
    });
    // Logging waits until the blocking work has returned, so the lines are pushed from the
    // coroutine.
    for (const std::string& line : lines)
        if (!line.empty()) push_log(app, line);
}

boost::asio::awaitable<Status> unlock_secret_protection(AppHandle& app) {
    // Taken before the wait, so that a change brought by another caller's ask also counts:
    // KeyringLocked here and Keyring afterwards logs a line, whoever unlocked it.
    const platform::ProtectionKeyPlace before =
        app.state().paths.protection ? app.state().paths.protection->place() : platform::ProtectionKeyPlace::NotAsked;
    co_await await_keyring_answer(app, platform::KeyringPrompt::Allowed);
    const platform::ProtectionKeyPlace after = co_await run_blocking([&app] {
        const auto& protection = app.state().paths.protection;
        // Opens even after a wait, since that can end at its bound with no answer.
        return protection ? protection->open(platform::KeyringPrompt::Allowed) : platform::ProtectionKeyPlace::NotAsked;
    });
    // What the user's action changed (an unlocked keyring); a first look is no news.
    if (before != platform::ProtectionKeyPlace::NotAsked && after != before) {
        std::string line = secret_protection_text(after);
        if (!line.empty()) push_log(app, line);
    }
    // Checked apart from the logging: KeyringLocked before and after logs nothing yet still fails.
    // The other places, the key file included, count as success.
    if (after == platform::ProtectionKeyPlace::KeyringLocked)
        co_return platform::keyring_error(AppError::Code::KeyringLocked);
    if (after == platform::ProtectionKeyPlace::KeyringNotAnswering)
        co_return platform::keyring_error(AppError::Code::KeyringNotAnswering);
    co_return ok();
}

} // namespace pylo
