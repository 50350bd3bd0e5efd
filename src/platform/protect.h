#pragma once
// Protection of small secrets for the current user, in place of the Windows data protection
// interface, with the same contract: protect gives an opaque block that only unprotect under the
// same user's key turns back into the plaintext; tampered or foreign blocks fail.
//
// Here: AES-256-GCM with a random 96-bit nonce per block, under a random 256-bit key kept in a
// key file of mode 0600 that the first protect creates (atomically; a racing creator adopts the
// winner's key). Block layout: "PYLO", version byte 1, nonce (12), ciphertext, tag (16); the
// first five bytes are authenticated as well.
//
// Failures are Config errors with the data protection interface's texts, "DPAPI CryptProtectData
// failed" and "DPAPI CryptUnprotectData failed"; they never carry the plaintext. Thread-safe.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pylo::platform {

// Creates the key file (and its folder) when missing.
Result<std::string> protect_for_user(const std::filesystem::path& key_file, std::string_view plaintext);
// Never creates a key: without the key file the block cannot be opened.
Result<std::string> unprotect_for_user(const std::filesystem::path& key_file, std::string_view blob);

} // namespace pylo::platform
