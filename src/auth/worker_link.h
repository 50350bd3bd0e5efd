#pragma once
// What the sign-in needs of the server worker, reached through hooks that the worker's module
// installs once at start (before any command or task runs). Until they are installed there is
// no worker session: nothing to disconnect and no registration to refresh, and both calls
// succeed at once.
//
// Both hooks run on the awaiting coroutine and may wait on the network. They may call
// ensure_fresh_session and check_api_response, so the caller never holds the session-refresh
// lock while it awaits them.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

namespace pylo {

class AppHandle;

struct WorkerLink {
    // Stops this PC's worker session, tells the service it is disconnected and turns automatic
    // reconnection off.
    std::function<boost::asio::awaitable<Status>(AppHandle&)> disconnect_worker;
    // Brings this PC's renderer registration in the settings in line with the service, asked
    // with the given access token (a secret: never logged).
    std::function<boost::asio::awaitable<Status>(AppHandle&, const std::string& access_token)>
        refresh_renderer_status;
};

// Replaces the installed hooks (an empty member leaves that call without effect). Any thread.
void install_worker_link(WorkerLink link);

// Replaces only the renderer status hook (the worker's module installs its two hooks from
// different places). Any thread.
void install_refresh_renderer_status_link(
    std::function<boost::asio::awaitable<Status>(AppHandle&, const std::string& access_token)> hook);

// Replaces only the disconnect hook. Any thread.
void install_disconnect_worker_link(std::function<boost::asio::awaitable<Status>(AppHandle&)> hook);

// Run the installed hook, or succeed at once without one.
boost::asio::awaitable<Status> linked_disconnect_worker(AppHandle& app);
boost::asio::awaitable<Status> linked_refresh_renderer_status(AppHandle& app,
                                                              const std::string& access_token);

} // namespace pylo
