#pragma once
// The settings file config.json: load with its repairs, save, and load-change-save.
//
// There is no settings cache: every operation reads the file. All three operations take one
// process-wide settings lock for their file work (never across a network wait), so that two
// tasks changing settings through modify_config never lose each other's change and two first
// loads never create two machine ids. The lock is not re-entrant: the change function given to
// modify_config must not call load_config, save_config or modify_config itself.
//
// Files are written whole and atomically (a temporary sibling renamed over config.json), in the
// record's pretty form with two blanks per level and no line break at the end. Members of the
// file that the record does not know (at the top or within its objects) are kept at every save.

#include "records/app_config.h"
#include "records/endpoints.h"
#include "base/error.h"
#include "state/paths.h"

#include <cstdint>
#include <functional>

namespace pylo {

class ManagedState;

// Loads config.json, repairing it and saving it again when a repair changed something:
//   - every leading U+FEFF is removed (this alone causes no save);
//   - a string `resolution` becomes "p720" or "p1080" (see parse_legacy_resolution);
//   - a blank `machineId` becomes a new lower-case UUID v4;
//   - `discord.webhookSet` is set from the presence of the `discord_webhook` secret (no save);
//   - `apiUrl` and `frontendUrl` are held to the given endpoints (see pin_service_urls).
// Without config.json the settings are created from the older client's settings file, or else
// from the defaults, given a machine id, and saved.
// Errors: Io (unreadable file or invalid UTF-8), Json (not JSON, or the record reader's text),
// the secret store's error, or the save's error (then no record is returned).
Result<AppConfig> load_config(const ProjectPaths& paths, const ServiceEndpoints& endpoints = {});

// Writes the whole record to config.json, creating the configuration folder first.
// Errors: Io. A failed write leaves the previous file as it was.
Status save_config(const ProjectPaths& paths, const AppConfig& config);

// Loads, hands the record to `change` and saves it, all under the settings lock. When `change`
// fails nothing is saved and its error is returned; when it leaves the record as loaded nothing
// is written. Gives the record as saved. `change` runs on
// the calling thread and must not wait on the network or take the settings lock.
Result<AppConfig> modify_config(const ProjectPaths& paths, const ServiceEndpoints& endpoints,
                                const std::function<Status(AppConfig&)>& change);

// The same on the application's state object (its paths and endpoints).
Result<AppConfig> load_config(const ManagedState& state);
Status save_config(const ManagedState& state, const AppConfig& config);
Result<AppConfig> modify_config(const ManagedState& state, const std::function<Status(AppConfig&)>& change);
// Loads the settings and hands them to `use`, all under the settings lock and without saving, so
// that no change made through modify_config comes between the read and what `use` does (a file
// kept beside the settings). `use` has the same limits as modify_config's `change`. Gives its
// result, or the load's error.
Status inspect_config(const ManagedState& state, const std::function<Status(const AppConfig&)>& use);

// The writes of config.json in this process so far, counted as each succeeds under the settings
// lock: a reader of the settings can tell whether what it read is older than a given store. Read
// inside a `change` of modify_config it is the number of the last store, and the change's own
// save, when it succeeds, is the next one.
std::uint64_t settings_stores();
// Loads the settings and gives, read under the same hold of the settings lock, the number of
// stores they include.
Result<AppConfig> load_config(const ManagedState& state, std::uint64_t& stores_so_far);

// Where the older client's settings are looked for: $APPDATA/pylo-client-nodejs/Config/config.json,
// or under the roaming application data folder when APPDATA is unset or empty. None when neither
// is known or APPDATA is not valid UTF-8.
std::optional<std::filesystem::path> legacy_config_file();

// The settings imported from the older client's file, or none when it is missing, unreadable or
// not JSON. Any JSON value gives a record with `importedLegacyConfig` true; only the known keys
// of the right JSON type are taken, and never a machine id, token or webhook.
std::optional<AppConfig> import_legacy_config(const std::filesystem::path& file,
                                              const ServiceEndpoints& endpoints);

// "p" prefixes removed, then the leading digits: 1080 or more is P1080, anything else P720.
Resolution parse_legacy_resolution(std::string_view text);

} // namespace pylo
