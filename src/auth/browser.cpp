#include "auth/browser.h"

#include "platform/process.h"
#include "platform/runtime.h"

#include <cstring>
#include <string>

namespace pylo {

namespace {

constexpr const char* kLauncher = "xdg-open";

Status exit_outcome(const platform::ExitStatus& status) {
    if (status.code) {
        if (*status.code == 0) return ok();
        return AppError::process(std::string(kLauncher) + " exited with status " + std::to_string(*status.code));
    }
    if (status.signal)
        return AppError::process(std::string(kLauncher) + " ended by signal " + std::to_string(*status.signal));
    return AppError::process(std::string(kLauncher) + " ended abnormally");
}

// Blocking: starts the launcher and waits for it, at most `wait_limit`. The launcher, and the
// browser it may start, outlive this program: it is started detached.
Status launch_and_wait(const std::string& url, std::chrono::milliseconds wait_limit) {
    platform::ProcessSpec spec;
    spec.program = kLauncher;
    spec.args = {url};
    const platform::DetachedStart started = platform::start_detached(spec, wait_limit);
    if (started.error != 0)
        return AppError::process(std::string("cannot start ") + kLauncher + ": " + std::strerror(started.error));
    // Still running: the address has been handed over to a launcher that waits for the browser.
    if (!started.status) return ok();
    return exit_outcome(*started.status);
}

} // namespace

boost::asio::awaitable<Status> open_in_default_browser(const std::string& url,
                                                       std::chrono::milliseconds wait_limit) {
    co_return co_await run_blocking([&url, wait_limit] { return launch_and_wait(url, wait_limit); });
}

Status map_open_browser_error(Status launched) {
    if (launched.ok()) return ok();
    return AppError::process("failed to open browser: " + launched.error().message());
}

} // namespace pylo
