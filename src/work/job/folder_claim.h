#pragma once
// The job folders in use by the render jobs of one application state. A run claims its folder
// before it recreates it and holds the claim until it has removed it again, so that a second run
// for the same folder (the same job assigned again while its first run still goes) waits for the
// first instead of removing its files. The state's worker holds the set (worker_controller.h).

#include "base/error.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace pylo {

namespace detail {
// Whether the run holding a folder has let go of it.
using FolderGate = Watch<bool>;
} // namespace detail

class FolderClaim;

// The folders claimed at present, each with the gate its next run waits on. Any thread.
class JobFolders {
  private:
    friend class FolderClaim;
    friend boost::asio::awaitable<Result<FolderClaim>> claim_job_folder(const std::shared_ptr<JobFolders>& folders,
                                                                       const std::filesystem::path& folder,
                                                                       const JobCancelReceiver& cancel);
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<detail::FolderGate>> held_; // guarded by mutex_
};

// The hold on one job folder; moving it moves the hold, destroying it lets the next run in.
class FolderClaim {
  public:
    FolderClaim() = default;
    FolderClaim(std::shared_ptr<JobFolders> folders, std::filesystem::path folder,
                std::shared_ptr<detail::FolderGate> gate);
    FolderClaim(FolderClaim&& other) noexcept = default;
    FolderClaim& operator=(FolderClaim&& other) noexcept;
    ~FolderClaim();

  private:
    void release();
    std::shared_ptr<JobFolders> folders_;
    std::filesystem::path folder_;
    std::shared_ptr<detail::FolderGate> gate_;
};

// Claims the folder in `folders`, first waiting for an earlier run that holds it; "Render
// cancelled" when the job is cancelled meanwhile. Any executor; the wait never blocks its thread.
boost::asio::awaitable<Result<FolderClaim>> claim_job_folder(const std::shared_ptr<JobFolders>& folders,
                                                            const std::filesystem::path& folder,
                                                            const JobCancelReceiver& cancel);

} // namespace pylo
