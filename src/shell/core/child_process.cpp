/*
 * Starts a program from an argument vector and turns the outcome into a Status or an OpenerAnswer.
 * Both public functions go through one helper and differ in the wait they pass and in whether they
 * look at the exit status.
 */
#include "shell/core/child_process.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <cerrno>

namespace pylo::shell {

namespace {

Result<platform::DetachedStart> start(const std::vector<std::string>& argv,
                                      std::chrono::steady_clock::duration wait) {
    // Must come before argv[0] and begin() + 1, which an empty vector does not have.
    if (argv.empty()) return fs::io_error_errno(EINVAL);
    platform::ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    platform::DetachedStart started = platform::start_detached(spec, wait);
    if (started.error != 0) return fs::io_error_errno(started.error);
    return started;
}

} // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    Result<platform::DetachedStart> started = start(argv, {});
    if (!started.ok()) return std::move(started).error();
    return ok();
}

Result<OpenerAnswer> spawn_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    PYLO_TRY_ASSIGN(platform::DetachedStart started, start(argv, wait));
    // An empty status means no exit was seen within the wait, which is not a failure.
    if (!started.status) return OpenerAnswer::Pending;
    return started.status->success() ? OpenerAnswer::Accepted : OpenerAnswer::Refused;
}

} // namespace pylo::shell
