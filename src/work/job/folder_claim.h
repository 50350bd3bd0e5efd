#pragma once
// The job folders in use by the render jobs of this process. A run claims its folder before it
// recreates it and holds the claim until it has removed it again, so that a second run for the
// same folder (the same job assigned again while its first run still goes) waits for the first
// instead of removing its files.

#include "base/error.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace pylo {

namespace detail {
// Whether the run holding a folder has let go of it.
using FolderGate = Watch<bool>;
} // namespace detail

// The hold on one job folder; moving it moves the hold, destroying it lets the next run in.
class FolderClaim {
  public:
    FolderClaim() = default;
    FolderClaim(std::filesystem::path folder, std::shared_ptr<detail::FolderGate> gate);
    FolderClaim(FolderClaim&& other) noexcept = default;
    FolderClaim& operator=(FolderClaim&& other) noexcept;
    ~FolderClaim();

  private:
    void release();
    std::filesystem::path folder_;
    std::shared_ptr<detail::FolderGate> gate_;
};

// Claims the folder, first waiting for an earlier run that holds it; "Render cancelled" when the
// job is cancelled meanwhile. Any executor; the wait never blocks its thread.
boost::asio::awaitable<Result<FolderClaim>> claim_job_folder(const std::filesystem::path& folder,
                                                            const JobCancelReceiver& cancel);

} // namespace pylo
