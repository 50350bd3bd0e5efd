/*
 * Builds the application's state in a fixed order: the folders first, then the cleanup of what
 * earlier runs left in them, then the HTTP client, and last the object that owns them all. When
 * the folders or the client fail, the error is returned before a ManagedState exists, so no writer
 * thread has been started by then.
 */
#include "state/managed_state.h"

#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "platform/windows_programs.h"
#include "state/install_leftovers.h"
#include "state/ordered_writer.h"
#include "state/secrets.h"
#include "state/worker_link.h"

namespace pylo {

// `paths` is declared before `wine_` and so is initialised first; the default prefix is built from
// the member because `paths_in` has already been moved from.
ManagedState::ManagedState(ProjectPaths paths_in, ServiceEndpoints endpoints_in, std::shared_ptr<HttpClient> http,
                           std::optional<std::filesystem::path> wine_prefix, std::shared_ptr<WorkerLink> worker)
    : paths(std::move(paths_in)), endpoints(std::move(endpoints_in)), http_client(std::move(http)),
      session_refresh_lock_(std::make_unique<AsyncMutex>()),
      wine_(std::make_unique<platform::WineHost>(wine_prefix ? std::move(*wine_prefix) : paths.data_dir / "wine")),
      worker_(worker ? std::move(worker) : std::make_shared<WorkerLink>()),
      writer_(std::make_unique<OrderedWriter>()) {}

ManagedState::~ManagedState() = default;

Result<std::unique_ptr<ManagedState>> create_managed_state(ManagedStateOptions options) {
    ProjectPaths paths;
    if (options.paths) {
        PYLO_TRY_ASSIGN(paths, create_project_dirs(std::move(*options.paths)));
    } else {
        PYLO_TRY_ASSIGN(paths, resolve_project_paths());
    }
    adopt_earlier_protection_key(paths);
    // What writers killed mid-write left beside our files.
    for (const auto* dir : {&paths.config_dir, &paths.secrets_dir, &paths.data_dir})
        fs::remove_stale_temporaries(*dir);
    // What installs interrupted by a crash, a kill or a power loss left.
    remove_stale_install_leftovers(paths);
    HttpClientOptions http_options; // the program's User-Agent by default
    http_options.extra_ca_pem = std::move(options.extra_ca_pem);
    PYLO_TRY_ASSIGN(std::shared_ptr<HttpClient> http, HttpClient::create(std::move(http_options)));
    // `paths` is moved away here, so every step that needs the folders has to come before this
    // line.
    auto state = std::make_unique<ManagedState>(std::move(paths), std::move(options.endpoints), std::move(http),
                                                std::move(options.wine_prefix), std::move(options.worker));
    state->snapshot_probes = std::move(options.snapshot_probes);
    return state;
}

} // namespace pylo
