#pragma once
// The secret store from coroutines: the file and decryption work runs on the blocking pool of
// the runtime that runs the caller, which resumes on its own executor. While another thread asks
// the desktop's keyring, a call that needs the key first waits for that answer on its own
// executor, so that a keyring that does not answer holds one pool thread, not one per caller.
// Coroutines use these, never run_blocking(read_secret) or write_secret themselves.

#include "state/app_handle.h"
#include "state/secrets.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace pylo {

boost::asio::awaitable<Result<std::optional<std::string>>> read_secret_async(AppHandle& app, SecretKind kind);
// A blank value deletes the secret without waiting for the keyring.
boost::asio::awaitable<Status> write_secret_async(AppHandle& app, SecretKind kind, std::string value);
boost::asio::awaitable<Status> delete_secret_async(AppHandle& app, SecretKind kind);
// write_secret_pair: both new, or both as they were.
boost::asio::awaitable<Status> write_secret_pair_async(AppHandle& app, SecretKind first, std::string first_value,
                                                       SecretKind second, std::string second_value);

// At start: looks for the key that protects the secrets (the desktop's keyring is asked here,
// on the blocking pool, when one runs, never with a prompt) and logs which protects them
// (secret_protection_text), and why a stored secret cannot be read now when one cannot.
boost::asio::awaitable<void> open_secret_protection(AppHandle& app);
// On the user's own action that stores a secret (Login, saving a webhook, Unlock): where the
// keyring is locked, its own prompt asks the user to unlock it; on the blocking pool, once an ask
// in progress (another user's action's prompt too) has its answer. Logs where
// the key is when that changed. Fails with platform::keyring_error() when the keyring is still
// locked (the user declined) or did not answer; nothing is changed then.
boost::asio::awaitable<Status> unlock_secret_protection(AppHandle& app);
// The log line for where the key was found; empty while nobody looked.
std::string secret_protection_text(platform::ProtectionKeyPlace place);

} // namespace pylo
