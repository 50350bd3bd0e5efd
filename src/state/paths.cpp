/*
 * Turns two per-user base folders into the full set of paths and creates the folders on disk.
 * project_paths_under composes the paths and attaches the protection object; resolve_project_paths
 * feeds it the system's folders and hands the result to create_project_dirs, which also serves
 * callers that bring their own paths.
 */
#include "state/paths.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "state/secrets.h"

namespace pylo {

ProjectPaths project_paths_under(const std::filesystem::path& roaming, const std::filesystem::path& local) {
    ProjectPaths p;
    p.config_dir = roaming / kOrganizationName / kApplicationName / "config";
    p.data_dir = local / kOrganizationName / kApplicationName / "data";
    p.bin_dir = p.data_dir / "bin";
    p.logs_dir = p.data_dir / "logs";
    p.config_file = p.config_dir / "config.json";
    p.history_file = p.data_dir / "history.json";
    p.beatmap_cache_file = p.data_dir / "beatmap-cache.json";
    p.secrets_dir = p.config_dir / "secrets";
    // The rewriter reads the secrets' folder only: the paths it holds are copies.
    ProjectPaths folders = p;
    // `folders` was copied before `protection` is set, so the pointer in the copy is null.
    // Capturing `p` after this assignment would make the protection own itself through its
    // callbacks, and it would never be destroyed.
    p.protection = std::make_shared<platform::UserProtection>(
        p.secrets_dir / "protection.key", p.data_dir,
        [folders](const platform::BlockRewrap& rewrap, const std::function<void()>& done) {
            return rewrite_secret_blocks(folders, rewrap, done);
        },
        [folders](const std::function<void(std::string_view)>& visit) { read_secret_blocks(folders, visit); });
    return p;
}

Result<ProjectPaths> create_project_dirs(ProjectPaths paths) {
    // data_dir comes before bin_dir and logs_dir, which project_paths_under places inside it.
    for (const auto* dir : {&paths.config_dir, &paths.data_dir, &paths.bin_dir, &paths.logs_dir, &paths.secrets_dir})
        PYLO_TRY(fs::create_dir_all(*dir));
    // Folders that earlier versions made readable by other users are narrowed to the user.
    for (const auto* dir : {&paths.config_dir, &paths.data_dir, &paths.secrets_dir})
        fs::make_private_dir(*dir);
    return paths;
}

Result<ProjectPaths> resolve_project_paths() {
    auto local = platform::local_app_data_dir();
    auto roaming = platform::roaming_app_data_dir();
    if (!local || !roaming) return AppError::config("could not resolve Pylo project directories");
    return create_project_dirs(project_paths_under(*roaming, *local));
}

} // namespace pylo
