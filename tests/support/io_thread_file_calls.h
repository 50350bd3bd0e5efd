#pragma once
// Which files were removed, renamed or made on an io thread of a Runtime, for tests of the rule
// that file work runs on the blocking pool. The test program's own remove, unlink, rename and
// mkdir stand in for the C library's (the executable's definitions come first for every library
// it loads, libstdc++'s std::filesystem included), note the path when Runtime::on_io_thread()
// holds, and call the C library's. Any thread.

#include <filesystem>
#include <string>
#include <vector>

namespace pylo::testing {

// The paths under `folder` noted so far, in the order of the calls.
std::vector<std::string> file_changes_on_io_threads(const std::filesystem::path& folder);

} // namespace pylo::testing
