/*
 * Keeps the desktop session's log-in entry in step with two settings: whether to start at log-in,
 * and whether to start minimised. The sync at program start loads the settings and passes them
 * down with the running program's path and the autostart folder. Enabling builds the whole entry
 * text first, then writes it as one file; disabling deletes it. No state is held in memory: the
 * entry on disk is the only result.
 */
#include "shell/core/autostart.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "records/text.h"
#include "shell/core/desktop_identity.h"
#include "shell/core/program_path.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"

#include <fmt/format.h>

#include <system_error>

namespace pylo::shell {

// A relative XDG_CONFIG_HOME is passed over, not joined to the working directory: "/cfg" gives
// "/cfg/autostart", while "cfg" falls through to HOME.
std::optional<std::filesystem::path> autostart_dir() {
    if (auto xdg = platform::get_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / "autostart";
    if (auto home = platform::get_env("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".config" / "autostart";
    return std::nullopt;
}

std::string autostart_file_name() {
    return std::string(kDesktopAppId) + ".desktop";
}

// Two layers of escaping, applied in the reverse of the order in which a reader undoes them. For
// /opt/a$b the first pass gives "/opt/a\$b" and the second "/opt/a\\$b", quotes included. One
// backslash in the path ends up as four.
std::optional<std::string> desktop_exec_argument(std::string_view argument) {
    if (!text::is_valid_utf8(argument)) return std::nullopt;
    // First the quoting rule of the Exec key...
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // ...then the string rule of every value, which readers undo first.
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        // Doubled only in this pass, since it is no part of the quoting: "50%" becomes "50%%".
        case '%':
            out += "%%";
            break;
        default:
            // Control characters without an escape above refuse the whole argument. The cast
            // matters where char is signed: bytes of non-ASCII UTF-8 would be negative there,
            // count as below 0x20 and refuse any path with an accented letter.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            out += c;
        }
    }
    return out;
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& program, StartMode mode) {
    std::optional<std::string> exec = desktop_exec_argument(program.string());
    if (!exec) return std::nullopt;
    // The flag goes after the closing quote, so it is an argument of its own and not part of the
    // program path.
    if (mode == StartMode::MinimizedToTray) {
        *exec += ' ';
        *exec += kMinimizedToTrayFlag;
    }
    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Pylo Desktop Client\n";
    entry += "Comment=Desktop client for Pylo auto rendering and contributed render workers\n";
    entry += "Exec=" + *exec + "\n";
    entry += "Icon=" + std::string(kDesktopAppId) + "\n";
    entry += "Terminal=false\n";
    entry += "StartupNotify=false\n";
    return entry;
}

Status apply_autostart_entry(Autostart autostart, StartMode mode, const std::filesystem::path& program,
                             const std::optional<std::filesystem::path>& dir) {
    // A removal that fails leaves an entry the next log-in starts: disabling fails with it. A
    // missing entry is already removed.
    auto remove_entry = [&dir](std::string_view name) -> Status {
        if (!dir) return ok();
        const std::filesystem::path file = *dir / name;
        std::error_code ec;
        std::filesystem::remove(file, ec);
        // not_a_directory means that a parent in the path is a plain file, so no entry can exist
        // below it; that counts as removed too.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            return AppError::process(fmt::format("failed to remove the desktop session's autostart entry {}: {}",
                                                 file.string(), fs::io_error(ec).message()));
        return ok();
    };
    if (autostart == Autostart::Disabled) {
        // A failure here returns at once, and the entry of the earlier name is then not tried.
        PYLO_TRY(remove_entry(autostart_file_name()));
        return remove_entry(kEarlierAutostartFileName);
    }
    std::optional<std::string> entry = autostart_entry_text(program, mode);
    const std::string failed = "failed to update the desktop session's autostart entry";
    // Without a folder, disabling has nothing to delete and succeeds, but enabling has to fail.
    // This test comes before the one on the entry text because that message names the file, which
    // needs the folder.
    if (!dir) return AppError::process(failed + ": no home folder to hold it");
    const std::filesystem::path file = *dir / autostart_file_name();
    if (!entry)
        return AppError::process(fmt::format("{} {}: the program's path {} cannot be written in it", failed,
                                             file.string(), program.string()));
    // The earlier name's entry goes once this one is in place: a failed write leaves the
    // session's start as it was. Failing to remove it only starts a program already running.
    Status written = fs::create_dir_all(*dir);
    // Tried only once the folder exists, so the error reported below is that of the first step
    // that failed.
    if (written.ok()) written = fs::write_file_atomic(file, *entry);
    if (!written.ok())
        return AppError::process(fmt::format("{} {}: {}", failed, file.string(), written.error().message()));
    (void)remove_entry(kEarlierAutostartFileName);
    return ok();
}

Status apply_windows_autostart(Autostart autostart, StartMode mode) {
    PYLO_TRY_ASSIGN(std::filesystem::path program, current_program_path());
    return apply_autostart_entry(autostart, mode, program, autostart_dir());
}

void sync_windows_autostart(AppHandle& app) {
    Result<AppConfig> config = load_config(app.state());
    // With unreadable settings the wanted state is unknown, so the entry on disk stays as it is.
    if (!config.ok()) {
        push_log(app, "Failed to load config for autostart sync: " + config.error().display());
        return;
    }
    Status applied = apply_windows_autostart(config->autostart ? Autostart::Enabled : Autostart::Disabled,
                                             config->start_minimized_to_tray ? StartMode::MinimizedToTray
                                                                             : StartMode::Shown);
    if (!applied.ok())
        push_log(app, "Failed to sync autostart setting: " + applied.error().display());
}

} // namespace pylo::shell
