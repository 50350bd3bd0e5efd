#include "work/job/folder_claim.h"

#include "work/job/job_download.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>

namespace pylo {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;

namespace {
bool is_released(const bool& released) {
    return released;
}

std::mutex g_folders_mutex;
std::map<stdfs::path, std::shared_ptr<detail::FolderGate>> g_folders; // guarded by g_folders_mutex
} // namespace

FolderClaim::FolderClaim(stdfs::path folder, std::shared_ptr<detail::FolderGate> gate)
    : folder_(std::move(folder)), gate_(std::move(gate)) {}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
    release();
    folder_ = std::move(other.folder_);
    gate_ = std::move(other.gate_);
    return *this;
}

FolderClaim::~FolderClaim() {
    release();
}

void FolderClaim::release() {
    if (!gate_) return;
    {
        std::lock_guard lock(g_folders_mutex);
        auto it = g_folders.find(folder_);
        if (it != g_folders.end() && it->second == gate_) g_folders.erase(it);
    }
    gate_->modify([](bool& released) { released = true; });
    gate_.reset();
}

asio::awaitable<Result<FolderClaim>> claim_job_folder(const stdfs::path& folder, const JobCancelReceiver& cancel) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        std::shared_ptr<detail::FolderGate> held;
        {
            std::lock_guard lock(g_folders_mutex);
            auto it = g_folders.find(folder);
            if (it == g_folders.end()) {
                auto gate = std::make_shared<detail::FolderGate>();
                g_folders.emplace(folder, gate);
                co_return FolderClaim(folder, gate);
            }
            held = it->second;
        }
        auto raced = co_await (held->wait_until(&is_released, std::nullopt) || wait_for_cancel(cancel));
        if (raced.index() == 1) co_return render_cancelled_error();
    }
}

} // namespace pylo
