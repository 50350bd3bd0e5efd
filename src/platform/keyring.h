#pragma once
// The desktop's keyring (the Secret Service on the session bus: GNOME Keyring, KWallet, KeePassXC)
// as a place for one binary key per secrets folder, reached through libsecret.
//
// Nothing here prompts except keyring_unlock with KeyringPrompt::Allowed, called on the user's own
// action: elsewhere a locked collection is never unlocked and a prompt the service asks for is
// refused, so a locked keyring reads as Locked. No Secret Service is started either:
// only one already registered on the bus counts (a bare window-manager session may have one that
// D-Bus could start, and it could never be unlocked without a prompt). Every call is bounded
// (kKeyringTimeout, a prompt kKeyringPromptTimeout); a service that does not answer in time reads
// as NotAnswering.
//
// Each call blocks on D-Bus: never call one on an io thread or on a thread that runs a GLib main
// loop that must keep answering. Thread-safe; each call opens its own connection to the service.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pylo::platform {

inline constexpr std::chrono::seconds kKeyringTimeout{20};
// How long the user has to answer the keyring's own prompt.
inline constexpr std::chrono::minutes kKeyringPromptTimeout{5};

// The program's item: schema "jol.pylo.desktop.ProtectionKey", attribute "secrets-id", the
// identifier kept beside the secrets it protects (so that the item follows the secrets, wherever
// the folders are reached from), and "key-id", the name the blocks give their key (so that the
// item is found again from the blocks where the identifier's file is lost). Items of earlier
// versions have the attribute "data-folder" instead: they are looked for by `data_folder` when
// none has the identifier; items made before "key-id" lack it until they are given it.
struct KeyringItem {
    std::string secrets_id;            // empty: none yet, only earlier versions' items can match
    std::filesystem::path data_folder; // empty: earlier versions' items are not looked for
    std::string key_id;                // stored with the item when given; lower-case hexadecimal
};

enum class KeyringAnswer : unsigned char {
    NoService,    // no session bus, or no Secret Service registered on it
    Locked,       // the item, or a collection where it could be, is locked
    NoDefault,    // no item, and the service has no default collection to store one in
    NotAnswering, // the service did not answer in time
    Failed,       // the service answered with an error, or refused what it was asked
    NotFound,     // the service answered: no such item, and no collection of it is locked
    Found,        // `key` holds the item's secret
};

struct KeyringLookup {
    KeyringAnswer answer = KeyringAnswer::NoService;
    std::string key;   // the caller wipes it
    std::string path;  // the item's object path when Found
    bool earlier = false; // Found by `data_folder`: an item of an earlier version
    std::string secrets_id; // the item's "secrets-id" when Found (empty: it has none)
    std::string key_id;     // the item's "key-id" when Found (empty: it has none yet)
};

enum class KeyringPrompt : unsigned char { Never, Allowed };

// Whether a session bus is named in the environment (DBUS_SESSION_BUS_ADDRESS, else the user's
// bus socket $XDG_RUNTIME_DIR/bus). No D-Bus call; an empty address or "autolaunch:" is none.
bool session_bus_named();

// Whether this thread may wait for the keyring: not on an io thread (platform/runtime.h), not on
// the thread that runs the default GLib main context (the window's), and not on a thread that
// said never_wait_for_keyring_on_this_thread().
bool keyring_may_wait_here();
// For a thread whose work must never wait for D-Bus (the state's writer).
void never_wait_for_keyring_on_this_thread();

// Reads the item's secret: the item with its secrets_id, else an earlier version's for its
// data_folder (then `earlier`). Locked when the item it would take is in a locked collection,
// or when there is none and the default collection (where a new one would go) is locked; other
// locked collections do not count. NoDefault when there is no item and no default collection
// either. With several items (two stores that raced), the first by object path, so every reader
// takes the same one.
KeyringLookup keyring_find_key(const KeyringItem& item);

// Reads the item whose "key-id" is `key_id`, for secrets whose identifier is lost; `is_it` tells
// whether a key read is the one named (an attribute is no proof), and a key that is not is
// passed over. NotFound when no unlocked item has it; Locked when only a locked one does.
KeyringLookup keyring_find_key_by_id(const std::string& key_id, const std::function<bool(std::string_view key)>& is_it);

// Stores `key` as the item (by its secrets_id) in the default collection (a second item beside
// one that exists; the caller looks first). Found when stored; NoDefault without a default
// collection; never NotFound.
KeyringAnswer keyring_store_key(const KeyringItem& item, std::string_view key);

// Gives the item at `path` (an earlier version's) the attributes of `item`: found by its
// secrets_id from now on. Found when done.
KeyringAnswer keyring_rekey_item(const std::string& path, const KeyringItem& item);

// Unlocks what keeps the item from being read or stored through the keyring's own prompt, on
// the user's action only: the default collection when it is locked, and the collections of the
// item's locked copies; other locked collections are left alone and not prompted for. With
// Never, does nothing and answers Locked when one of those is locked. Found when none is locked
// afterwards; Locked when the user declined.
KeyringAnswer keyring_unlock(const KeyringItem& item, KeyringPrompt prompt);

// The prompter of keyring_unlock: none (the default) is the desktop's, through the Secret
// Service's prompt object. A test sets a stand-in, called with the prompt's object path on the
// calling thread: true when the stand-in completed it (unlocked), false when the user declined.
using KeyringPrompter = std::function<bool(const std::string& prompt_path)>;
void set_keyring_prompter(KeyringPrompter prompter);

} // namespace pylo::platform
