/*
 * Builds the command lines that start an installer after a given process has ended, and launches
 * the shell form. launch_client_installer supplies its own process id, installer_handover_command
 * turns it and the path into arguments, and the result is started detached. The PowerShell
 * functions only build text and arguments; they start nothing.
 */
#include "updates/installer_handover.h"

#include "platform/process.h"
#include "records/text.h"

#include <unistd.h>

#include <cstring>

namespace pylo {

namespace {

// Waits in tenths of a second so the installer starts promptly once the process is gone.
constexpr std::string_view kHandoverScript =
    "pid=\"$1\"; installer=\"$2\"; i=0; "
    "while kill -0 \"$pid\" 2>/dev/null && [ \"$i\" -lt 450 ]; do sleep 0.1; i=$((i + 1)); done; "
    "exec \"$installer\" /S";

constexpr std::string_view kWindowsPowerShell = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Characters that end a single-quoted string of PowerShell: ' and U+2018..U+201B.
bool ends_single_quoted(std::string_view cp) {
    // Expects one whole character, since the typographic quotes take several bytes in UTF-8.
    return cp == "'" || cp == "\u2018" || cp == "\u2019" || cp == "\u201A" || cp == "\u201B";
}

} // namespace

std::string windows_installer_handover_script(const std::filesystem::path& installer, long process_id) {
    const std::string path = text::to_valid_utf8(installer.string());
    std::string quoted;
    for (std::size_t i = 0; i < path.size();) {
        // A length of at least 1 keeps the loop moving even if the helper returns 0.
        std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(std::string_view(path).substr(i)));
        std::string_view cp = std::string_view(path).substr(i, n);
        quoted += cp;
        // Doubling makes PowerShell read the character literally: it's.exe is written as
        // 'it''s.exe'.
        if (ends_single_quoted(cp)) quoted += cp;
        i += n;
    }
    std::string script;
    script += "$installer = '" + quoted + "'\n";
    script += "$parentPid = " + std::to_string(process_id) + "\n";
    // Errors are swallowed, so the installer still starts if the process has already gone.
    script += "try { Wait-Process -Id $parentPid -Timeout 45 -ErrorAction SilentlyContinue } catch { }\n";
    script += "Start-Process -FilePath $installer -ArgumentList '/S' -WindowStyle Hidden\n";
    return script;
}

std::vector<std::string> windows_installer_handover_command(std::string script) {
    return {std::string(kWindowsPowerShell), "-NoProfile", "-ExecutionPolicy", "Bypass",
            "-WindowStyle", "Hidden", "-Command", std::move(script)};
}

// After "-c" and the script, sh takes the next argument as $0, so the process id becomes $1 and
// the path $2. The loop runs at most 450 times 0.1 seconds, then starts the installer either way.
std::vector<std::string> installer_handover_command(const std::filesystem::path& installer, long process_id) {
    return {"/bin/sh", "-c", std::string(kHandoverScript), "pylo-installer-handover", std::to_string(process_id),
            installer.string()};
}

Status launch_client_installer_after(const std::filesystem::path& installer, long process_id) {
    const std::vector<std::string> command = installer_handover_command(installer, process_id);
    platform::ProcessSpec spec;
    spec.program = command[0];
    spec.args.assign(command.begin() + 1, command.end());
    // Detached: a session of its own, so the script outlives this program and no terminal signal
    // reaches it.
    const platform::DetachedStart started = platform::start_detached(spec);
    // Covers the start of the shell only; a later failure of the installer is not seen here.
    if (started.error != 0)
        return AppError::process(std::string("failed to start client installer: ") + std::strerror(started.error));
    return ok();
}

// The id is read here because inside the script $$ would name the shell.
Status launch_client_installer(const std::filesystem::path& installer) {
    return launch_client_installer_after(installer, static_cast<long>(::getpid()));
}

} // namespace pylo
