#include "shell/core/child_process.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <cerrno>

namespace pylo::shell {

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fs::io_error_errno(EINVAL);
    platform::ProcessSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    const platform::DetachedStart started = platform::start_detached(spec);
    if (started.error != 0) return fs::io_error_errno(started.error);
    return ok();
}

} // namespace pylo::shell
