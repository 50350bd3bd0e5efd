#include "state/secret_tasks.h"

#include "platform/runtime.h"
#include "state/log.h"
#include "state/managed_state.h"

namespace pylo {

boost::asio::awaitable<Result<std::optional<std::string>>> read_secret_async(AppHandle& app, SecretKind kind) {
    co_return co_await run_blocking([&app, kind] { return read_secret(app.state(), kind); });
}

boost::asio::awaitable<Status> write_secret_async(AppHandle& app, SecretKind kind, std::string value) {
    co_return co_await run_blocking([&app, kind, &value] { return write_secret(app.state(), kind, value); });
}

std::string secret_protection_text(platform::ProtectionKeyPlace place) {
    switch (place) {
    case platform::ProtectionKeyPlace::NotAsked:
        break;
    case platform::ProtectionKeyPlace::KeyFile:
        return "Secrets are protected by the key file in the config folder: no desktop keyring (Secret Service) "
               "runs on the session bus";
    case platform::ProtectionKeyPlace::Keyring:
        return "Secrets are protected by a key in the desktop keyring (Secret Service)";
    case platform::ProtectionKeyPlace::KeyringUnavailable:
        return "Secrets are protected by a key in the desktop keyring, which is locked or not answering: unlock "
               "the desktop keyring; the secrets are read again at their next use";
    }
    return {};
}

boost::asio::awaitable<void> open_secret_protection(AppHandle& app) {
    std::string line = co_await run_blocking([&app] {
        const auto& protection = app.state().paths.protection;
        return protection ? secret_protection_text(protection->open()) : std::string();
    });
    if (!line.empty()) push_log(app, line);
}

} // namespace pylo
