#pragma once
// Starting helper programs of the desktop (the file manager, the browser opener) from an
// argument vector. The program is looked up along PATH; no shell is ever involved, so
// no argument can change the command.

#include "base/error.h"

#include <string>
#include <vector>

namespace pylo::shell {

// Starts `argv` (argv[0] is the program) detached (platform::start_detached: it outlives this
// program, its standard streams on /dev/null) and returns once it has started; the child is
// reaped in the background and its outcome never seen. A failure to start it (the program is
// missing, for example) is an Io error with the system's text.
Status spawn_detached(const std::vector<std::string>& argv);

} // namespace pylo::shell
