#pragma once
// Opening a web address in the user's default web browser.

#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace pylo {

// Hands `url` to the browser and completes once it has been handed over. A failure's message is
// the launcher's own text (why it could not start, or how it ended). Runs on the awaiting
// coroutine; the sign-in takes one so that tests can stand in for the browser.
using BrowserLauncher = std::function<boost::asio::awaitable<Status>(const std::string& url)>;

// How long the system's launcher is waited for before the address counts as handed over.
inline constexpr std::chrono::seconds kBrowserLaunchWaitLimit{10};

// The system's handler for web addresses: `xdg-open {url}` started with an argument vector (no
// shell, so nothing in the address is interpreted) and detached (platform::start_detached: it,
// and the browser it may start, outlive this program), its input and output on /dev/null,
// waited for on the blocking pool. A launcher that cannot be started or exits with a failure status
// fails: "cannot start xdg-open: {reason}", "xdg-open exited with status {n}", "xdg-open ended by
// signal {n}". One still running after `wait_limit` (some launchers stay until the browser
// closes) counts as handed over and is reaped in the background.
boost::asio::awaitable<Status> open_in_default_browser(const std::string& url,
                                                       std::chrono::milliseconds wait_limit);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Status> open_in_default_browser(const std::string& url) {
    std::chrono::milliseconds wait_limit{kBrowserLaunchWaitLimit};
    return open_in_default_browser(url, std::move(wait_limit));
}

// The launcher's outcome as the sign-in reports it: nothing, or Process "failed to open browser:
// {e}" with the launcher's text.
Status map_open_browser_error(Status launched);

} // namespace pylo
