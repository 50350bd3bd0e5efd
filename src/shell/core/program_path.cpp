/*
 * Asks Linux's proc file system for the running executable, through the error_code overload so
 * that failure returns instead of throwing.
 */
#include "shell/core/program_path.h"

#include "platform/fs.h"

#include <system_error>

namespace pylo::shell {

Result<std::filesystem::path> current_program_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::io_error(ec);
    return path;
}

} // namespace pylo::shell
