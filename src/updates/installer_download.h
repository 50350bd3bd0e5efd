#pragma once
// Updating the client in place: the latest release is looked up, the verified installer made to
// lie in the data folder (an earlier download whose digest still matches is reused), the
// installer handed over to, and the program asked to exit. Progress goes to the web user
// interface as `client-update-progress` events with Spanish texts.

#include "base/error.h"
#include "records/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;
struct ProjectPaths;

inline constexpr std::string_view kClientUpdateProgressEvent = "client-update-progress";
inline constexpr std::string_view kFallbackInstallerName = "pylo-client-update.exe";

struct ClientUpdateProgress {
    std::string phase;
    double percent = 0;
    std::string message;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
};

json::Value to_json(const ClientUpdateProgress& progress);

// The percent is forced into 0..100; a failure to emit is ignored.
void emit_client_update_progress(AppHandle& app, std::string_view phase, double percent, std::string message,
                                 std::optional<std::uint64_t> downloaded = std::nullopt,
                                 std::optional<std::uint64_t> total = std::nullopt);

// "1.50 MiB".
std::string format_mib(std::uint64_t bytes);

// <data folder>/updates/<asset name>; kind Binary "client installer asset name is not safe" for a
// name that is not a plain file name.
Result<std::filesystem::path> client_installer_path(const ProjectPaths& paths, std::string_view asset_name);

inline constexpr std::string_view kWindowsInstallerRefused =
    "This Linux build updates from its source; the published installer is for Windows";
inline constexpr std::string_view kWindowsInstallerRefusedProgress =
    "Esta version para Linux se actualiza desde su codigo fuente; el instalador publicado es para Windows.";

// A Windows installer by its name (".exe" or ".msi", in any letter case).
bool is_windows_installer_name(std::string_view asset_name);

// What install_client_update does once the installer is verified (tests replace both).
struct InstallerHandover {
    std::function<Status(const std::filesystem::path&)> launch;
    std::chrono::milliseconds exit_delay{1400};
    // Whether a Windows installer may be handed over to; none: as the platform says (tests that
    // hand over to a stand-in set it).
    std::optional<bool> starts_windows_installers{};
};

// The command. Resolves with no value after asking the program to exit with code 0; a second
// call while one runs is refused. Where Windows installers cannot run (Linux), a release whose
// installer is one is refused before any download with kind Binary kWindowsInstallerRefused,
// and the program keeps running. Kind Binary for "already up to date", unsafe names, size and
// checksum mismatches; Http and Io as the transfer and files give them; Process for the hand-over.
boost::asio::awaitable<Status> install_client_update(AppHandle& app);
boost::asio::awaitable<Status> install_client_update(AppHandle& app, InstallerHandover handover);

} // namespace pylo
