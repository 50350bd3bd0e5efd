#pragma once
// The desktop's keyring (the Secret Service on the session bus: GNOME Keyring, KWallet, KeePassXC)
// as a place for one binary key per data folder, reached through libsecret.
//
// Nothing here ever prompts: a locked collection is never unlocked and a prompt the service asks
// for is refused, so a locked keyring reads as Unavailable. No Secret Service is started either:
// only one already registered on the bus counts (a bare window-manager session may have one that
// D-Bus could start, and it could never be unlocked without a prompt). Every call is bounded
// (kKeyringTimeout); a service that does not answer in time reads as Unavailable.
//
// Each call blocks on D-Bus: never call one on an io thread or on a thread that runs a GLib main
// loop that must keep answering. Thread-safe; each call opens its own connection to the service.

#include <chrono>
#include <filesystem>
#include <string>

namespace pylo::platform {

inline constexpr std::chrono::seconds kKeyringTimeout{20};

// The program's item: schema "jol.pylo.desktop.ProtectionKey", attribute "data-folder".
struct KeyringItem {
    std::filesystem::path data_folder;
};

enum class KeyringAnswer : unsigned char {
    NoService,   // no session bus, or no Secret Service registered on it
    Unavailable, // the service is locked, refused, failed or did not answer in time
    NotFound,    // the service answered: no such item, and no collection of it is locked
    Found,       // `key` holds the item's secret
};

struct KeyringLookup {
    KeyringAnswer answer = KeyringAnswer::NoService;
    std::string key; // the caller wipes it
};

// Whether a session bus is named in the environment (DBUS_SESSION_BUS_ADDRESS, else the user's
// bus socket $XDG_RUNTIME_DIR/bus). No D-Bus call; an empty address or "autolaunch:" is none.
bool session_bus_named();

// Whether this thread may wait for the keyring: not on an io thread (platform/runtime.h), not on
// the thread that runs the default GLib main context (the window's), and not on a thread that
// said never_wait_for_keyring_on_this_thread().
bool keyring_may_wait_here();
// For a thread whose work must never wait for D-Bus (the state's writer).
void never_wait_for_keyring_on_this_thread();

// Reads the item's secret. With several items for one data folder (two stores that raced), the
// first by object path, so every reader takes the same one.
KeyringLookup keyring_find_key(const KeyringItem& item);

// Stores `key` as the item in the default collection (a second item beside one that exists; the
// caller looks first). Found when stored; never NotFound.
KeyringAnswer keyring_store_key(const KeyringItem& item, std::string_view key);

} // namespace pylo::platform
