#pragma once
// Starting helper programs of the desktop (the file manager, the browser opener) from an
// argument vector. The program is looked up along PATH; no shell is ever involved, so
// no argument can change the command.

#include "base/error.h"

#include <chrono>
#include <string>
#include <vector>

namespace pylo::shell {

// Starts `argv` (argv[0] is the program) detached (platform::start_detached: it outlives this
// program, its standard streams on /dev/null) and returns once it has started; the child is
// reaped in the background and its outcome never seen. A failure to start it (the program is
// missing, for example) is an Io error with the system's text.
Status spawn_detached(const std::vector<std::string>& argv);

// How a started opener answered within the time it was given.
enum class OpenerAnswer : unsigned char {
    Accepted, // it ended with status 0: the desktop took the request
    Refused,  // it ended with another status: nothing on this desktop took the request
    Pending,  // it still runs: slow to start the program it hands over to, or held by it
};

// Starts `argv` as spawn_detached does and watches it for up to `wait`; a child still running
// then is reaped in the background. A failure to start it is an Io error with the system's text.
// Blocking (up to `wait`).
Result<OpenerAnswer> spawn_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait);

} // namespace pylo::shell
