#pragma once
// Looking at the processes a test started (stand-in renderers and their children).

#include <filesystem>
#include <map>
#include <string>

namespace pylo::testing {

// The number read from `file` (a pid a stand-in recorded); 0 when there is none.
int read_pid(const std::filesystem::path& file);
// True when no process `pid` runs; a zombie counts as gone (nobody may collect an orphan in a
// container). A pid of 0 or less is never gone: it names no process the test saw.
bool process_gone(int pid);
// The descriptors process `pid` holds, each with what it leads to ("/dev/null", "pipe:[12]",
// "socket:[34]"); empty once it is gone.
std::map<int, std::string> open_descriptors(int pid);

} // namespace pylo::testing
