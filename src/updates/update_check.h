#pragma once
// Whether a newer client is published: the running build's version and source commit against
// the latest release's manifest.

#include "base/error.h"
#include "records/json.h"
#include "updates/client_release.h"

#include "platform/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

class ManagedState;

// This build's version, and the commit it was built from (blank when the build had none).
std::string_view current_client_version();
std::string_view build_source_commit();

struct ClientUpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    std::string release_url;
    std::string download_url;
    std::string asset_name;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::optional<std::string> published_at;
    std::optional<std::string> current_commit;
    std::string latest_commit;
};

json::Value to_json(const ClientUpdateInfo& info);

// Looks up the latest release (fetch_latest_client_release) and compares it with this build.
// Changes nothing; the lookup's error is returned unchanged.
boost::asio::awaitable<Result<ClientUpdateInfo>> check_client_update(ManagedState& state);

enum class UpdateLookup : unsigned char {
    Kept,  // the run's kept answer when there is one, else a lookup
    Fresh, // a new lookup (the user's own "Check again")
};

// How long a failed lookup stands for the kept answer before a page's check looks again.
inline constexpr std::chrono::hours kClientUpdateFailureKept{1};

// The update check of one run: its answer is kept, so that a page made later (the window opened
// again) is answered without another lookup. Before any success a failure is kept too, for
// `failure_kept`, after which such a page looks again (offline, each open of the window would
// otherwise log one more failure).
// Callers that come while a lookup runs wait for it and share its answer, whichever lookup they
// asked for. Any thread and executor; `state` must outlive the call.
class ClientUpdateCheck {
  public:
    explicit ClientUpdateCheck(std::chrono::steady_clock::duration failure_kept = kClientUpdateFailureKept)
        : failure_kept_(failure_kept) {}

    boost::asio::awaitable<Result<ClientUpdateInfo>> answer(ManagedState& state, UpdateLookup lookup);
    // The release page of the kept answer; none before a lookup has answered. Any thread.
    std::optional<std::string> release_page() const;

  private:
    AsyncMutex lookup_lock_; // held for the whole of one lookup
    mutable std::mutex mutex_;
    std::optional<ClientUpdateInfo> kept_;
    std::optional<Result<ClientUpdateInfo>> last_; // the last lookup's outcome
    std::chrono::steady_clock::time_point last_at_{}; // when it ended
    std::uint64_t lookups_ = 0;                    // lookups ended
    bool looking_ = false;                         // a lookup runs
    const std::chrono::steady_clock::duration failure_kept_;

    // Under mutex_: the kept answer for a Kept lookup, a success or a failure still standing.
    std::optional<Result<ClientUpdateInfo>> kept_answer_locked() const;
};

// The comparison with an explicit build commit (tests); check_client_update passes the build's.
ClientUpdateInfo describe_client_update(const ClientRelease& release, std::string_view current_version,
                                        std::string_view build_commit);

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// Trims Unicode white space, then drops every leading lower-case "v".
std::string strip_version_prefix(std::string_view version);
// A strict Semantic Versioning 2.0.0 version after strip_version_prefix, or none.
std::optional<SemVer> parse_release_version(std::string_view version);
// True when `latest` is newer than `current`, or is the same version built from another commit.
bool compare_versions(std::string_view current, std::string_view latest, std::string_view latest_commit,
                      std::string_view build_commit);
bool compare_versions(std::string_view current, std::string_view latest, std::string_view latest_commit);

} // namespace pylo
