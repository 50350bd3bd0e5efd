#pragma once
// The secret store from coroutines: the file and decryption work runs on the blocking pool of
// the runtime that runs the caller, which resumes on its own executor.

#include "state/app_handle.h"
#include "state/secrets.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace pylo {

boost::asio::awaitable<Result<std::optional<std::string>>> read_secret_async(AppHandle& app, SecretKind kind);
boost::asio::awaitable<Status> write_secret_async(AppHandle& app, SecretKind kind, std::string value);

// At start: looks for the key that protects the secrets (the desktop's keyring is asked here,
// on the blocking pool, when one runs) and logs which protects them (secret_protection_text).
boost::asio::awaitable<void> open_secret_protection(AppHandle& app);
// The log line for where the key was found; empty while nobody looked.
std::string secret_protection_text(platform::ProtectionKeyPlace place);

} // namespace pylo
