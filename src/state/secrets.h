#pragma once
// The secret store: one protected file per secret in the `secrets` folder.
//
// Each file holds the protected block (platform/protect.h, under the paths' protection) as
// lower-case hexadecimal digits and nothing else. The plaintext is never written to disk, logged
// or put in an error text. No secret is kept in memory: every call goes to the file (only the key
// that protects them, when it comes from the desktop's keyring, is kept after its first read).
// Writes, deletes and the move of the blocks under another key (rewrite_secret_blocks) exclude
// each other within the process; beyond that there is no lock: callers that must not overlap
// their own reads and writes of one secret arrange that themselves.

#include "base/error.h"
#include "platform/protect.h"
#include "state/paths.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

class ManagedState;

enum class SecretKind : std::uint8_t { ApiToken, RefreshToken, WorkerToken, DiscordWebhook };
inline constexpr SecretKind kSecretKinds[] = {SecretKind::ApiToken, SecretKind::RefreshToken, SecretKind::WorkerToken,
                                              SecretKind::DiscordWebhook};

// "api_token", "refresh_token", "worker_token", "discord_webhook".
std::string_view secret_name(SecretKind kind);
// secrets_dir / "{name}.dpapi"
std::filesystem::path secret_file(const ProjectPaths& paths, SecretKind kind);
// The key file that protects the secrets of this user where the desktop's keyring cannot take a
// key (no Secret Service runs, or it has no default collection): beside them in the `secrets`
// folder, so that the secrets and their key are kept or cleared together. Where the keyring runs,
// the key is its item instead, and this file goes once its secrets are protected by that.
std::filesystem::path protection_key_file(const ProjectPaths& paths);

// Where earlier versions kept the key (the data folder). Moved beside the secrets once, at
// start, by adopt_earlier_protection_key.
std::filesystem::path earlier_protection_key_file(const ProjectPaths& paths);

// Moves a key left in the data folder by an earlier version beside the secrets, mode 0600, when
// no key is there yet; otherwise does nothing. Best effort: a key that cannot be moved stays
// where it is, and the secrets it protects then read as absent.
void adopt_earlier_protection_key(const ProjectPaths& paths);

// The secret's text exactly as written, or none when its file is missing or blank.
// A secret that cannot be decrypted (the keyring answered that its key is gone or was replaced,
// or the block is damaged: cut, not hexadecimal, not text, a bad header) also reads as none, so
// that a lost key or a damaged file costs a new sign-in rather than locking the user out; the
// kind is then noted once (take_undecryptable_secret_notices) for a log line, and the file stays
// as it is. Errors: Io (the file cannot be read), platform::keyring_error()
// (platform::secret_unavailable: the key cannot be reached now, the keyring is locked, not
// running or not answering; nothing is noted and the file stays).
Result<std::optional<std::string>> read_secret(const ProjectPaths& paths, SecretKind kind);

// Whether the secret is present, for what only shows that it is (the snapshot's sign-in, the
// settings' webhook flag): read_secret's answer, except that it never asks the keyring (nor waits
// for another thread's question to it): while the key has not been read, a file that holds
// something counts as present, so that these never fail for a locked keyring and answer while it
// is silent. Errors: read_secret's others.
Result<bool> secret_stored(const ProjectPaths& paths, SecretKind kind);

// What shows a secret without reading it for use (the snapshot's sign-in): whether it is present
// (secret_stored's answer) and, where it is, why it cannot be read in this run as things stand
// (a platform::keyring_error(): the keyring is locked, not running or not answering), none when
// it can or when the protection has not looked for its key yet. Never asks the keyring nor
// waits. Errors: read_secret's others.
struct SecretPresence {
    bool stored = false;
    std::optional<AppError> unavailable;
};
Result<SecretPresence> secret_presence(const ProjectPaths& paths, SecretKind kind);

// Why a stored secret cannot be read now (the first platform::secret_unavailable error of the
// secrets), none when each is readable or absent. Reads every secret: blocking.
std::optional<AppError> secrets_unavailable(const ProjectPaths& paths);

// Rewrites each secret's block through `rewrap` (the protection's re-protection under another
// key), then runs `done` when every file could be read and written; the files are replaced
// atomically, all read, rewrapped and written, and `done` run, while no write or delete of the
// store runs, so none is undone. False when a file could not be read or written.
bool rewrite_secret_blocks(const ProjectPaths& paths, const platform::BlockRewrap& rewrap,
                           const std::function<void()>& done = {});

// Shows each secret's block (decoded, as protect made it) to `visit`, while no write or delete of
// the store runs; a file that cannot be read or decoded is passed over.
void read_secret_blocks(const ProjectPaths& paths, const std::function<void(std::string_view block)>& visit);

// The kinds found undecryptable since the last call, each reported once per process until a
// write or delete of that kind. Any thread.
std::vector<SecretKind> take_undecryptable_secret_notices();

// Stores the text as given, surrounding white space included; an empty or blank text deletes the
// secret. Creates the `secrets` folder first. The file is replaced atomically with mode 0600. A
// block made under the key file that the move of its blocks into the keyring retired meanwhile
// is made again under the key that replaced it before it is written.
// Errors: Io, Config "DPAPI CryptProtectData failed" or platform::keyring_error() (then the old
// file is left unchanged).
Status write_secret(const ProjectPaths& paths, SecretKind kind, std::string_view text);

// Writes two secrets as one: afterwards both files hold the new values, or, on an error, both
// are as they were (a blank value deletes that secret, as write_secret does). The new blocks are
// written beside the files first and put in place by renames. Errors: write_secret's.
Status write_secret_pair(const ProjectPaths& paths, SecretKind first, std::string_view first_value,
                         SecretKind second, std::string_view second_value);

// Removes the secret's file when it exists. Errors: Io.
Status delete_secret(const ProjectPaths& paths, SecretKind kind);

// The same on the application's state object.
Result<std::optional<std::string>> read_secret(const ManagedState& state, SecretKind kind);
Status write_secret(const ManagedState& state, SecretKind kind, std::string_view text);
Status write_secret_pair(const ManagedState& state, SecretKind first, std::string_view first_value,
                         SecretKind second, std::string_view second_value);
Status delete_secret(const ManagedState& state, SecretKind kind);

} // namespace pylo
