#pragma once
// Starting the verified client installer once this program has ended. A small script, started
// detached from this process, waits for this process to end (45 seconds at most) and then
// starts the installer with "/S". Nothing waits for or watches the script.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

inline constexpr int kInstallerWaitSeconds = 45;

// The hand-over script of the Windows build, four lines each ended by a line feed. The path is
// made valid UTF-8 and put between single quotes, with every character that would end such a
// string (the apostrophe and U+2018 to U+201B) doubled.
std::string windows_installer_handover_script(const std::filesystem::path& installer, long process_id);
// Its command line: the system's PowerShell by absolute path, then the script as one argument.
std::vector<std::string> windows_installer_handover_command(std::string script);

// The hand-over here: a fixed /bin/sh script that gets the process id and the installer path as
// its arguments (they are never part of the script text).
std::vector<std::string> installer_handover_command(const std::filesystem::path& installer, long process_id);

// Starts the hand-over for this process. Returns once the script has started; kind Process
// "failed to start client installer: {e}" when it cannot be.
Status launch_client_installer(const std::filesystem::path& installer);
// The same, waiting for another process (tests).
Status launch_client_installer_after(const std::filesystem::path& installer, long process_id);

} // namespace pylo
