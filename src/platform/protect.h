#pragma once
// Protection of small secrets for the current user, in place of the Windows data protection
// interface, with the same contract: protect gives an opaque block that only unprotect under the
// same user's key turns back into the plaintext; tampered or foreign blocks fail.
//
// Here: AES-256-GCM with a random 96-bit nonce per block, under a random 256-bit key. Block
// layout: "PYLO", version byte 1, nonce (12), ciphertext, tag (16); the first five bytes are
// authenticated as well. The key lives in the desktop's keyring when a Secret Service runs
// (UserProtection, platform/keyring.h), else in a key file of mode 0600 that the first protect
// creates (atomically; a racing creator adopts the winner's key).
//
// Failures are Config errors with the data protection interface's texts, "DPAPI CryptProtectData
// failed" and "DPAPI CryptUnprotectData failed"; they never carry the plaintext. Thread-safe.

#include "base/error.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace pylo::platform {

// Under the key file, read at every call. Creates the key file (and its folder) when missing.
Result<std::string> protect_for_user(const std::filesystem::path& key_file, std::string_view plaintext);
// Never creates a key: without the key file the block cannot be opened.
Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob);

// Where the key of a UserProtection was found.
enum class ProtectionKeyPlace : unsigned char {
    NotAsked,            // nobody looked yet
    KeyFile,             // no Secret Service runs: the key file, for the rest of the run
    Keyring,             // the desktop's keyring, for the rest of the run
    KeyringUnavailable,  // a Secret Service runs but was locked or did not answer when last asked
};

// The error of every protect and unprotect while the keyring cannot be asked: Config, code
// KeyringUnavailable, "the desktop keyring that protects Pylo's secrets is locked or not
// answering: unlock the desktop keyring (sign in to the desktop again, or open Passwords and
// Keys), then try again".
AppError keyring_unavailable_error();

// The protection of one user's secrets for one run of the program: the key is looked for once,
// at the first call that needs it (or open()).
//
// - No Secret Service on the session bus (platform/keyring.h): the key file `key_file`, read at
//   every call as protect_for_user does, for the rest of the run.
// - A Secret Service: the key is the keyring's item for `data_folder`, read once and kept in
//   memory (wiped when this goes). A key file found there is moved into the keyring: stored,
//   read back and compared, then removed; until the keyring holds the same key it stays. When
//   the keyring holds a key and the file another, the keyring's is used and the file is left.
//   No item and no key file: protect makes a new key and stores it first; unprotect fails with
//   "DPAPI CryptUnprotectData failed", as without a key file.
// - A Secret Service that is locked, refuses or does not answer: keyring_unavailable_error(),
//   nothing written, no key made; the next call asks again.
//
// The keyring is asked only where waiting is allowed (keyring_may_wait_here()); elsewhere a key
// not read yet gives keyring_unavailable_error() at once. Calls that need the keyring while
// another thread asks it wait for that answer. Thread-safe.
class UserProtection {
  public:
    UserProtection(std::filesystem::path key_file, std::filesystem::path data_folder);
    ~UserProtection();
    UserProtection(const UserProtection&) = delete;
    UserProtection& operator=(const UserProtection&) = delete;

    // Looks for the key now unless it was found already, without making one; where it is.
    // Blocks (up to the keyring's time-out) where waiting is allowed.
    ProtectionKeyPlace open();
    // Where the key was found so far; never asks.
    ProtectionKeyPlace place() const;

    Result<std::string> protect(std::string_view plaintext);
    Result<std::string> unprotect(std::string_view blob);

    const std::filesystem::path& key_file() const { return key_file_; }

  private:
    enum class Use : unsigned char;
    Use acquire(bool create, std::array<unsigned char, 32>& key);
    Use ask(bool create, std::array<unsigned char, 32>& key);

    const std::filesystem::path key_file_;
    const std::filesystem::path data_folder_;
    mutable std::mutex mu_; // place_, key_, key_loaded_; held briefly
    ProtectionKeyPlace place_ = ProtectionKeyPlace::NotAsked;
    std::array<unsigned char, 32> key_{};
    bool key_loaded_ = false;
    std::mutex ask_mu_; // one look into the keyring at a time
};

} // namespace pylo::platform
