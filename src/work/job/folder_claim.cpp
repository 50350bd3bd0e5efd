/*
 * Lets one run at a time hold a job folder. The shared map has an entry for each held folder, with
 * the gate that later runs wait on. Claiming inserts an entry or waits on the gate found there;
 * releasing erases the entry and then opens the gate.
 */
#include "work/job/folder_claim.h"

#include "work/job/job_download.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace pylo {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {
bool is_released(const bool& released) {
    return released;
}
} // namespace

FolderClaim::FolderClaim(std::shared_ptr<JobFolders> folders, stdfs::path folder,
                         std::shared_ptr<detail::FolderGate> gate)
    : folders_(std::move(folders)), folder_(std::move(folder)), gate_(std::move(gate)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
    release();
    folders_ = std::move(other.folders_);
    folder_ = std::move(other.folder_);
    gate_ = std::move(other.gate_);
    return *this;
}

FolderClaim::~FolderClaim() {
    release();
}

void FolderClaim::release() {
    // A default-made, moved-from or already released claim has no gate, so releasing it does
    // nothing.
    if (!gate_) return;
    {
        std::lock_guard lock(folders_->mutex_);
        auto it = folders_->held_.find(folder_);
        if (it != folders_->held_.end() && it->second == gate_) folders_->held_.erase(it);
    }
    // The entry must be gone before the gate opens: a woken run that still found this gate would
    // see it released and loop without waiting.
    gate_->modify([](bool& released) { released = true; });
    gate_.reset();
    folders_.reset();
}

asio::awaitable<Result<FolderClaim>> claim_job_folder(const std::shared_ptr<JobFolders>& folders, const stdfs::path& folder,
                                                     const JobCancelReceiver& cancel) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        std::shared_ptr<detail::FolderGate> held;
        {
            std::lock_guard lock(folders->mutex_);
            auto it = folders->held_.find(folder);
            if (it == folders->held_.end()) {
                auto gate = std::make_shared<detail::FolderGate>();
                folders->held_.emplace(folder, gate);
                co_return FolderClaim(folders, folder, gate);
            }
            held = it->second;
        }
        // Index 1 means the cancel finished first. Otherwise the loop looks again, since another
        // woken run may have claimed the folder meanwhile.
        auto raced = co_await (held->wait_until(&is_released, std::nullopt) || wait_for_cancel(cancel));
        if (raced.index() == 1) co_return render_cancelled_error();
    }
}

} // namespace pylo
