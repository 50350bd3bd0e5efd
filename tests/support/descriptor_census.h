// Which of a process's descriptors a program it starts would hold: the census that tests of
// close-on-exec take of a child started the way a library starts one (posix_spawn, nothing closed
// for it).
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace pylo::testing {

// The descriptors of process `pid` from 3 up, each with what it leads to.
std::map<int, std::string> descriptors_of(pid_t pid);

// The descriptors of this process from 3 up that a program it starts would inherit now.
std::set<int> inheritable_now();

// Starts /bin/sleep with posix_spawn, waits until its exec has closed the close-on-exec
// descriptors and its loader has closed the system's libraries again, and gives what it holds
// then (as descriptors_of); the child is ended before this returns.
std::map<int, std::string> descriptors_of_a_started_program();

} // namespace pylo::testing
