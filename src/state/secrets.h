#pragma once
// The secret store: one protected file per secret in the `secrets` folder.
//
// Each file holds the protected block (platform/protect.h) as lower-case hexadecimal digits and
// nothing else. The plaintext is never written to disk, logged or put in an error text. Nothing
// is kept in memory: every call goes to the file. There is no lock; callers that must not overlap
// their own reads and writes of one secret arrange that themselves.

#include "base/error.h"
#include "state/paths.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class ManagedState;

enum class SecretKind : std::uint8_t { ApiToken, RefreshToken, WorkerToken, DiscordWebhook };

// "api_token", "refresh_token", "worker_token", "discord_webhook".
std::string_view secret_name(SecretKind kind);
// secrets_dir / "{name}.dpapi"
std::filesystem::path secret_file(const ProjectPaths& paths, SecretKind kind);
// The key that protects the secrets of this user: in the data folder, apart from the secrets.
std::filesystem::path protection_key_file(const ProjectPaths& paths);

// The secret's text exactly as written, or none when its file is missing or blank.
// Errors: Io (unreadable, not UTF-8), Config "invalid protected secret encoding: ..." (not hex),
// Config "DPAPI CryptUnprotectData failed" (damaged, or protected under another key).
Result<std::optional<std::string>> read_secret(const ProjectPaths& paths, SecretKind kind);

// Stores the text as given, surrounding white space included; an empty or blank text deletes the
// secret. Creates the `secrets` folder first. The file is replaced atomically with mode 0600.
// Errors: Io, Config "DPAPI CryptProtectData failed" (then the old file is left unchanged).
Status write_secret(const ProjectPaths& paths, SecretKind kind, std::string_view text);

// Removes the secret's file when it exists. Errors: Io.
Status delete_secret(const ProjectPaths& paths, SecretKind kind);

// The same on the application's state object.
Result<std::optional<std::string>> read_secret(const ManagedState& state, SecretKind kind);
Status write_secret(const ManagedState& state, SecretKind kind, std::string_view text);
Status delete_secret(const ManagedState& state, SecretKind kind);

} // namespace pylo
