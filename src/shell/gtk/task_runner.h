#pragma once
// The asynchronous runtime as the command table sees it.

#include "shell/core/command_table.h"
#include "base/error.h"

#include <memory>

namespace pylo::shell {

// Starts the program's asynchronous runtime (its io and blocking threads) and gives the way to
// hand it tasks, each on a strand of its own. Lives until the process ends: it is never stopped,
// as the process ends with its threads still running.
Result<std::unique_ptr<TaskRunner>> start_runtime_tasks();

} // namespace pylo::shell
