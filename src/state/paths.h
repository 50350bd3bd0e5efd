#pragma once
// The per-user folders and files of the program, resolved and created once at start.

#include "base/error.h"
#include "platform/protect.h"

#include <filesystem>
#include <memory>

namespace pylo {

struct ProjectPaths {
    std::filesystem::path config_dir;         // roaming app data / Pylo / Pylo Desktop Client / config
    std::filesystem::path data_dir;           // local app data / Pylo / Pylo Desktop Client / data
    std::filesystem::path bin_dir;            // data_dir / bin
    std::filesystem::path logs_dir;           // data_dir / logs
    std::filesystem::path config_file;        // config_dir / config.json
    std::filesystem::path history_file;       // data_dir / history.json
    std::filesystem::path beatmap_cache_file; // data_dir / beatmap-cache.json
    std::filesystem::path secrets_dir;        // config_dir / secrets
    // What protects the secrets in secrets_dir: the key file secrets_dir / protection.key or the
    // keyring's item for the identifier secrets_dir / secrets-id (earlier versions' item: for
    // data_dir), looked for once and kept by every copy of these paths.
    std::shared_ptr<platform::UserProtection> protection;
};

inline constexpr const char* kOrganizationName = "Pylo";
inline constexpr const char* kApplicationName = "Pylo Desktop Client";

// Builds the eight paths under the given base folders and a protection of their own that has not
// looked for its key yet (no file system access).
ProjectPaths project_paths_under(const std::filesystem::path& roaming, const std::filesystem::path& local);

// Asks the system for the two base folders, builds the paths and creates the folders, mode 0700,
// in the order config_dir, data_dir, bin_dir, logs_dir, secrets_dir (existing ones of ours are
// narrowed to 0700); the first failure is returned as its Io error and later folders are not
// attempted. Unresolvable base folders fail with Config
// "could not resolve Pylo project directories".
Result<ProjectPaths> resolve_project_paths();
Result<ProjectPaths> create_project_dirs(ProjectPaths paths);

} // namespace pylo
