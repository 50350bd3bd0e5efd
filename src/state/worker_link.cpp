/*
 * Completes both worker calls at once with success, using neither the app nor the token.
 */
#include "state/worker_link.h"

namespace pylo {

boost::asio::awaitable<Status> WorkerLink::disconnect_worker(AppHandle&) {
    co_return ok();
}

boost::asio::awaitable<Status> WorkerLink::refresh_renderer_status(AppHandle&, const std::string&) {
    co_return ok();
}

} // namespace pylo
