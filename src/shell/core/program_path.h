#pragma once
// The running program's own executable.

#include "base/error.h"

#include <filesystem>

namespace pylo::shell {

// The absolute path of the running executable; an Io error with the system's text when the
// system cannot tell.
Result<std::filesystem::path> current_program_path();

} // namespace pylo::shell
