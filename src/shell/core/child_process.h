#pragma once
// Starting helper programs of the desktop (the file manager, the browser opener, the pickers)
// from an argument vector. The program is looked up along PATH; no shell is ever involved, so
// no argument can change the command.

#include "base/error.h"

#include <string>
#include <vector>

namespace pylo::shell {

struct ChildOutput {
    int exit_code = 0; // the exit status, or 128 + the signal number when the child was killed
    std::string out;
    std::string err;
};

// Starts `argv` (argv[0] is the program) with standard input from /dev/null and the other two
// streams inherited, and returns once it has started; the child is reaped in the background and
// its outcome never seen. A failure to start it (the program is missing, for example) is an Io
// error with the system's text.
Status spawn_detached(const std::vector<std::string>& argv);

// Starts `argv` with standard input from /dev/null, captures standard output and standard error
// and blocks the calling thread until the child exits. A failure to start or wait is an Io error.
Result<ChildOutput> run_and_capture(const std::vector<std::string>& argv);

} // namespace pylo::shell
