#pragma once
// Protection of small secrets for the current user, in place of the Windows data protection
// interface, with the same contract: protect gives an opaque block that only unprotect under the
// same user's key turns back into the plaintext; tampered or foreign blocks fail.
//
// Here: AES-256-GCM with a random 96-bit nonce per block, under a random 256-bit key. Block
// layout: "PYLO", version byte 2, where the key lives ('F' a key file, 'K' the desktop's keyring),
// the key's id (8 bytes: the start of a SHA-256 of the key, so a reader knows which key made the
// block without trying), nonce (12), ciphertext, tag (16); the first 14 bytes are authenticated
// as well. Blocks of version 1 (no key id) still open under whichever key made them. The key
// lives in the desktop's keyring when a Secret Service runs (UserProtection, platform/keyring.h),
// else in a key file of mode 0600 that the first protect creates (atomically; a racing creator
// adopts the winner's key).
//
// Failures are Config errors with the data protection interface's texts, "DPAPI CryptProtectData
// failed" and "DPAPI CryptUnprotectData failed", or keyring_error(); they never carry the
// plaintext. Thread-safe.

#include "base/error.h"
#include "platform/keyring.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::platform {

// Under the key file, read at every call. Creates the key file (and its folder) when missing.
// A key file that holds no key (cut, of another size, not a regular file) is set aside under a
// name that says so ("protection.key.damaged", numbered when taken; noted for
// take_set_aside_key_files) and a new key made: what it sealed was lost with it.
Result<std::string> protect_for_user(const std::filesystem::path& key_file, std::string_view plaintext);
// Never creates a key: without the key file the block cannot be opened.
Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob);

// A damaged key file that protect_for_user moved out of the way: where it was and where it is.
struct SetAsideKeyFile {
    std::filesystem::path from;
    std::filesystem::path to;
};
// The key files set aside since the last call, for a log line. Any thread.
std::vector<SetAsideKeyFile> take_set_aside_key_files();

// Where the key of a UserProtection was found.
enum class ProtectionKeyPlace : unsigned char {
    NotAsked,            // nobody looked yet
    KeyFile,             // no Secret Service runs: the key file, for the rest of the run
    KeyringNoDefault,    // the keyring has no default collection for a key: the key file
    Keyring,             // the desktop's keyring, for the rest of the run
    KeyringLocked,       // the keyring was locked when last asked
    KeyringNotAnswering, // the keyring did not answer (or failed) when last asked
};

// The desktop's own names for its keyring and the tool that manages it, by the desktop in use
// (XDG_CURRENT_DESKTOP): GNOME, KDE Plasma, others in general words. Read at every call.
struct DesktopKeyringNames {
    std::string_view keyring;     // "GNOME Keyring", "KDE Wallet", "your desktop's keyring"
    std::string_view manager;     // "Passwords and Keys", "KDE Wallet Manager", ...
    std::string_view new_default; // how to make a default one, "a login keyring, in Passwords and Keys"
};
DesktopKeyringNames desktop_keyring_names();

// The error of a protect or unprotect whose key cannot be reached now, one text per case, each
// saying what happened and what to do, in the desktop's own names; `code` is one of AppError's
// KeyringLocked, KeyringNotRunning, KeyringNoDefault and KeyringNotAnswering. The block stays as it is: nothing is lost.
AppError keyring_error(AppError::Code code);
// Whether `error` is one of keyring_error()'s: the secret is unavailable now, not absent.
bool secret_unavailable(const AppError& error);

// Whether an unprotect may ask the keyring (and wait for it) for a key it has not read yet.
enum class KeyWait : unsigned char { Allowed, Never };

// What keeps the blocks a UserProtection makes (the secret store): asked to rewrite each block
// it holds through `rewrap`, which gives the block's new form or none to leave it, and then, when
// every block could be read and written, to run `done`, all while no write of its own can run
// (so that no block made meanwhile under the old key is written after `done`). False when a
// block could not be rewritten (it is then left as it was, and `done` does not run). Runs on the
// caller's thread.
using BlockRewrap = std::function<std::optional<std::string>(std::string_view block)>;
using BlockRewriter = std::function<bool(const BlockRewrap& rewrap, const std::function<void()>& done)>;
// What shows the blocks it holds, each once, to `visit`, without changing any. Runs on the
// caller's thread.
using BlockReader = std::function<void(const std::function<void(std::string_view block)>& visit)>;

// The protection of one user's secrets for one run of the program: the keyring is asked once,
// at the first call that needs it (or open()), and again only where it did not give a key.
//
// - No Secret Service on the session bus (platform/keyring.h), or one with no default collection:
//   new blocks are made under the key file `key_file` (created when missing), read at every call.
// - A Secret Service: the key is the keyring's item for the identifier in `secrets-id` beside
//   the key file (made with the first key stored; an earlier version's item for `data_folder`
//   is found as well and given the identifier), read once and kept in memory. Where that file is
//   gone, damaged or names no item, the item is the one whose key the stored blocks name (the
//   item's "key-id"; the blocks shown by the BlockReader), and `secrets-id` is written again from
//   it: a new key is made only where the keyring holds none of the keys the blocks name. A key file found
//   beside it goes once each block its key opens is protected again as the keyring's (through
//   the BlockRewriter): when the keyring holds no key, the file's is stored there first (read
//   back and compared) and the blocks keep their key; when it holds another, they are protected
//   under that one. Until then the file stays.
// - Every block opens under the key that made it wherever that key can be reached; a block
//   whose key cannot be reached now fails with keyring_error() (unavailable, never lost). A
//   block is lost ("DPAPI CryptUnprotectData failed") only where the keyring answered that it
//   holds no such key (or holds another), or, for a block made under a key file, where that file
//   is gone or holds another key (a key file goes only once its blocks are the keyring's).
// - A keyring that is locked or does not answer: protect fails with keyring_error(), nothing is
//   written and no key made. "Not answering" is remembered for kKeyringNotAnsweringMemory: calls
//   meanwhile fail at once. Calls that arrive while another thread asks wait for that answer and
//   share it (bounded by that ask's own time-outs), so one question is asked at a time; while the
//   user answers a prompt, other calls do not wait and find the keyring as it was.
//
// The keyring is asked only where waiting is allowed (keyring_may_wait_here(), KeyWait) and
// never prompts, except open(KeyringPrompt::Allowed) on the user's own action, which shows the
// keyring's prompt to unlock it. Thread-safe.
//
// The keyring's key stays in this object's memory for the run and is wiped when it goes. The
// program ends through _exit, which runs no destructor: at the end of a run the key is not
// wiped, the pages go back to the system with the process.
inline constexpr std::chrono::seconds kKeyringNotAnsweringMemory{60};

class UserProtection {
  public:
    UserProtection(std::filesystem::path key_file, std::filesystem::path data_folder, BlockRewriter rewriter = {},
                   BlockReader reader = {});
    ~UserProtection();
    UserProtection(const UserProtection&) = delete;
    UserProtection& operator=(const UserProtection&) = delete;

    // Looks for the key now unless it was found already, without making one; where it is.
    // Blocks (up to the keyring's time-out; with a prompt, until the user answered it or
    // kKeyringPromptTimeout) where waiting is allowed.
    ProtectionKeyPlace open(KeyringPrompt prompt = KeyringPrompt::Never);
    // Where the key was found so far; never asks.
    ProtectionKeyPlace place() const;
    // Whether a call with `prompt` that needs the keyring would wait now for another thread's
    // answer: any ask for the user's own action (Allowed), an ask without a prompt otherwise (a
    // call meets a prompt in progress with the keyring as it was). Never blocks.
    bool asking(KeyringPrompt prompt = KeyringPrompt::Never) const;
    // For a caller that waits without a thread (a coroutine): where asking(prompt) holds, keeps
    // `answered` and calls it once, on the thread that got the answer and without this object's
    // lock, when that ask ends; `until` is then when the ask's waiters stop waiting for it (as a
    // blocked call does). False, with nothing kept, where no such ask is under way. Never blocks.
    bool when_answered(KeyringPrompt prompt, std::function<void()> answered,
                       std::chrono::steady_clock::time_point& until);

    Result<std::string> protect(std::string_view plaintext);
    Result<std::string> unprotect(std::string_view blob, KeyWait wait = KeyWait::Allowed);
    // Whether a block protect() made is still under a key that stays: false for one made under
    // the key file once that file went (its blocks moved into the keyring meanwhile) or holds
    // another key. The store asks this while its writes exclude the move (BlockRewriter) and
    // protects again where it is false. Never asks the keyring.
    bool current(std::string_view blob) const;

    const std::filesystem::path& key_file() const { return key_file_; }
    // The identifier that pairs the keyring's item with these secrets: beside the key file.
    std::filesystem::path secrets_id_file() const;

  private:
    enum class Ring : unsigned char;
    Ring ring(bool create, KeyringPrompt prompt, KeyWait wait, std::array<unsigned char, 32>& key);
    Ring ask(bool create, KeyringPrompt prompt);
    std::vector<std::array<unsigned char, 8>> keyring_block_ids() const;
    void take_key(const std::string& key);
    void retire_key_file();

    const std::filesystem::path key_file_;
    const std::filesystem::path data_folder_;
    const BlockRewriter rewriter_;
    const BlockReader reader_;
    mutable std::mutex mu_; // everything below; held briefly, never across a keyring call
    std::condition_variable answered_;
    Ring ring_;
    std::chrono::steady_clock::time_point not_answering_until_{};
    std::array<unsigned char, 32> key_{};
    bool asking_ = false;
    bool asking_with_prompt_ = false;
    std::chrono::steady_clock::time_point asking_until_{};
    std::uint64_t answers_ = 0;
    std::vector<std::function<void()>> answer_waiters_; // told when the ask under way ends
};

} // namespace pylo::platform
