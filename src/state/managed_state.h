#pragma once
// The one application-wide state object: folders, the shared HTTP client, the session-refresh
// lock, the runtime state and the server worker. Created once at start and shared by reference
// by every command and task for the life of the process; only `runtime`, `held_tokens` and what
// the worker keeps change after creation.

#include "records/endpoints.h"
#include "base/error.h"
#include "state/held_tokens.h"
#include "state/paths.h"
#include "state/runtime_state.h"
#include "state/snapshot_probes.h"

#include <memory>
#include <string>

namespace pylo {

class HttpClient;
class AsyncMutex;
class OrderedWriter;
class WorkerLink;
namespace platform {
class WineHost;
}

struct ManagedStateOptions {
    ServiceEndpoints endpoints;
    // An extra trusted CA certificate (PEM) for the HTTP client; tests pass the local server's.
    std::string extra_ca_pem;
    // Folders to use instead of the system's (tests). They are created as at start.
    std::optional<ProjectPaths> paths;
    // The Wine prefix for Windows programs instead of `wine` in the data folder (tests share one,
    // since creating a prefix takes seconds).
    std::optional<std::filesystem::path> wine_prefix;
    // What the snapshot asks about the osu!stable installation and the FFmpeg tools (see
    // state/snapshot_probes.h); the program passes the real ones, none gives the defaults.
    SnapshotProbes snapshot_probes;
    // The server worker of this state (src/work/worker/worker_controller.h); none: a state
    // without one, where sign-in and sign-out find nothing to disconnect or refresh.
    std::shared_ptr<WorkerLink> worker;
};

class ManagedState {
public:
    // The Wine prefix defaults to `wine` in the data folder.
    ManagedState(ProjectPaths paths, ServiceEndpoints endpoints, std::shared_ptr<HttpClient> http,
                 std::optional<std::filesystem::path> wine_prefix = std::nullopt,
                 std::shared_ptr<WorkerLink> worker = nullptr);
    ~ManagedState();
    ManagedState(const ManagedState&) = delete;
    ManagedState& operator=(const ManagedState&) = delete;

    const ProjectPaths paths;
    const ServiceEndpoints endpoints;
    // Shared by every subsystem; thread-safe.
    const std::shared_ptr<HttpClient> http_client;
    // Held by the session code for the whole of one refresh.
    AsyncMutex& session_refresh_lock() { return *session_refresh_lock_; }
    // The token pair the secret store could not take, until it can (session code only).
    HeldTokens held_tokens;
    // Runs the Windows programs the service publishes (the renderer, its FFmpeg) through Wine.
    platform::WineHost& wine() { return *wine_; }
    RuntimeLock runtime;
    // The server worker: what sign-in and sign-out reach, and what the worker's own tasks keep
    // per state (work/worker/worker_controller.h reaches it from there).
    WorkerLink& worker() { return *worker_; }
    // Appends the log file and sends the snapshots asked for on io threads, in order. An
    // application handle closes it before it goes away (its work may call the handle).
    OrderedWriter& writer() { return *writer_; }
    // Set by create_managed_state before the state is shared; only read afterwards.
    SnapshotProbes snapshot_probes;

private:
    std::unique_ptr<AsyncMutex> session_refresh_lock_;
    std::unique_ptr<platform::WineHost> wine_;
    std::shared_ptr<WorkerLink> worker_;
    // Last: it is ended (its queue run) before the rest goes.
    std::unique_ptr<OrderedWriter> writer_;
};

// Resolves and creates the folders, builds the HTTP client and the empty runtime state.
Result<std::unique_ptr<ManagedState>> create_managed_state(ManagedStateOptions options = {});

} // namespace pylo
