#pragma once
// Which renderer runs here and what it needs. The published renderer is a Windows program: it
// runs through Wine with the Windows FFmpeg build beside it in bin/ffmpeg (a Windows program under
// Wine cannot wait for a Linux child). A Linux renderer chosen in Settings runs natively with the
// system's FFmpeg. RendererLaunch starts either kind the same way for the job and the benchmark.

#include "base/error.h"
#include "platform/process.h"
#include "platform/windows_programs.h"
#include "state/paths.h"
#include "tools/ffmpeg_discovery.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

class AppHandle;
class ManagedState;
struct AppConfig;

enum class RendererPlatform : unsigned char { Windows, Native };

inline constexpr std::string_view kRendererNeedsWine =
    "The renderer is a Windows program; install Wine (Debian: apt install wine) to render on Linux, or "
    "choose a Linux renderer as the Renderer override path in Settings";

inline constexpr std::string_view kRendererNotAProgram =
    "The chosen renderer is not a program: choose a Windows program (.exe) or a Linux executable (an ELF "
    "program or a #! script, with the execute permission)";

// The trimmed setting when it names an existing path (any kind) that is not directly inside
// `bin`; none otherwise. Never fails; blocking (file metadata).
std::optional<std::filesystem::path> custom_renderer_override(const ProjectPaths& paths,
                                                              std::string_view setting);

// The renderer's kind: the custom renderer's own (a PE image is a Windows program, anything else
// native), else the published renderer's, which is a Windows program whether it is installed yet
// or not. Blocking (reads the file's first bytes).
RendererPlatform renderer_platform(const std::optional<std::filesystem::path>& custom_renderer);
// The same for the renderer the setting `rendererOverridePath` selects. Blocking.
RendererPlatform renderer_platform_for_setting(const ProjectPaths& paths, std::string_view override_setting);

FfmpegBuild ffmpeg_build_for(RendererPlatform platform);

// Whether `file` is a program a renderer run can start: a Windows program (a PE image, run
// through Wine) or a Linux executable (a regular file with an execute permission that starts with
// the ELF magic or "#!"). Never fails; blocking (file metadata, the file's first bytes).
bool is_renderer_program(const std::filesystem::path& file);

// kRendererNotAProgram, of kind Process, when the custom renderer the setting selects is not a
// program (is_renderer_program); ok when it is, or when the setting selects the published
// renderer. Blocking.
Status check_custom_renderer_program(const ProjectPaths& paths, std::string_view override_setting);

// The state snapshot's FFmpeg probe: the tools status, in its JSON form, for the build the
// renderer selected by the settings' `rendererOverridePath` needs, with `wineFound` for a Windows
// renderer. Never fails; blocking (file metadata, the custom renderer's first bytes, PATH).
json::Value ffmpeg_tools_snapshot(const ProjectPaths& paths, const AppConfig& config);

// Whether a renderer of this kind can start here, checked now: a Windows renderer needs `wine`
// (kRendererNeedsWine), a native one the system's ffmpeg and ffprobe (kSystemFfmpegMissing).
// Kind Process. Blocking (file metadata).
Status check_renderer_can_start(const ProjectPaths& paths, RendererPlatform platform);
// The same for the renderer the setting selects, which must be a program first
// (check_custom_renderer_program). Kind Process. Blocking.
Status check_renderer_can_start(const ProjectPaths& paths, std::string_view override_setting);

// Creates the Wine prefix when it is not ready yet, with a log line before and after (the first
// creation takes several seconds) and one when a broken prefix was moved aside. Kind Process or
// Io from the prefix's creation, which is logged too.
boost::asio::awaitable<Status> prepare_wine(AppHandle& app, platform::WineCommands wine);

// Starting one renderer run: through Wine for a Windows program, natively otherwise.
class RendererLaunch {
  public:
    // For a Windows program: finds Wine (kRendererNeedsWine without it), prepares the prefix and
    // holds its server until finish(). For a native one: nothing to prepare.
    static boost::asio::awaitable<Result<RendererLaunch>> prepare(AppHandle& app,
                                                                  std::filesystem::path renderer);

    RendererLaunch(RendererLaunch&&) noexcept = default;
    RendererLaunch& operator=(RendererLaunch&&) noexcept = default;

    bool through_wine() const { return wine_.has_value(); }

    // A path argument as the renderer reads it: its Windows form through Wine.
    std::string path_text(const std::filesystem::path& path) const;

    // The renderer's child with these arguments (paths given in path_text form): through Wine
    // with the managed FFmpeg folder on WINEPATH, or natively with it first on PATH.
    platform::ProcessSpec spec(std::vector<std::string> args) const;

    // Gives the hold on Wine's server back; when it was the last, Wine's server and whatever it
    // still runs for the prefix end before this returns. Dropped without it, they end on a thread
    // of their own.
    boost::asio::awaitable<void> finish();

  private:
    RendererLaunch(ManagedState& state, std::filesystem::path renderer) : state_(&state), renderer_(std::move(renderer)) {}
    ManagedState* state_;
    std::filesystem::path renderer_;
    std::optional<platform::WineCommands> wine_;
    platform::WineHost::Hold hold_;
};

} // namespace pylo
