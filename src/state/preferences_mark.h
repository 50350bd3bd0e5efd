#pragma once
// Whether the service's copy of this PC's renderer preferences (serverName,
// showDiscordRendererRole, showGpuInStatusImage) waits for a change stored here: a small record
// beside the settings, preferences-sync.json in the configuration folder, so that a change made
// while the service could not be reached is still sent after a restart. The settings save marks
// it, the server worker's preference task clears it once the service took the values.
//
// Written whole and atomically (mode 0600). Read and written under the settings lock where the
// settings are read or changed with it (config_store.h's modify_config and inspect_config), so
// that a save's mark and a sync's clearing never cross.

#include "base/error.h"
#include "state/paths.h"

#include <filesystem>
#include <optional>
#include <string>

namespace pylo {

struct PreferencesMark {
    // A change stored here that the service does not have yet.
    bool pending = false;
    // The own message (no kind prefix) of the last failed attempt to send it; none when no
    // attempt has failed since the change.
    std::optional<std::string> reason;

    bool operator==(const PreferencesMark&) const = default;
};

std::filesystem::path preferences_mark_file(const ProjectPaths& paths);

// None when there is no record: nothing is known of the service's copy (no save of this version
// has run, or the file was removed). A record that cannot be read as one counts as pending,
// since sending the preferences once more is harmless and losing a change is not. Errors: Io
// when the file exists but cannot be read.
Result<std::optional<PreferencesMark>> read_preferences_mark(const ProjectPaths& paths);

// Whether a change waits, with every read failure counted as one.
bool preferences_pending(const ProjectPaths& paths);

// Errors: Io; a failed write leaves the previous record.
Status write_preferences_mark(const ProjectPaths& paths, const PreferencesMark& mark);

} // namespace pylo
