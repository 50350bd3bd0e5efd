#pragma once
// What the sign-in and the sign-out need of the server worker. The application state holds one
// for its whole life, given by whoever makes the state (ManagedStateOptions::worker); the worker
// itself (src/work/worker/worker_controller.h) is one. A state made without a worker holds this
// class as it stands: there is no worker session, nothing to disconnect and no registration to
// refresh, and both calls succeed at once.
//
// Both calls run on the awaiting coroutine and may wait on the network. They may call
// ensure_fresh_session and check_api_response, so the caller never holds the session-refresh
// lock while it awaits them.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace pylo {

class AppHandle;

class WorkerLink {
  public:
    WorkerLink() = default;
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;
    virtual ~WorkerLink() = default;

    // Stops this PC's worker session, tells the service it is disconnected and turns automatic
    // reconnection off.
    virtual boost::asio::awaitable<Status> disconnect_worker(AppHandle& app);
    // Brings this PC's renderer registration in the settings in line with the service, asked
    // with the given access token (a secret: never logged).
    virtual boost::asio::awaitable<Status> refresh_renderer_status(AppHandle& app,
                                                                   const std::string& access_token);
};

} // namespace pylo
