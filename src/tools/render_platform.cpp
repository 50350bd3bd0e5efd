/*
 * Decides whether a renderer runs through Wine or natively, checks that it can start, and builds
 * its child process. The override setting is first narrowed to a custom path or none; that gives
 * the platform, and the platform gives the FFmpeg build and the start checks. RendererLaunch looks
 * at the renderer file itself, not at the setting. Its calls go in order: prepare, then path_text
 * and spec for the run, then finish once the child has ended. The checks keep no results, so each
 * call sees the files as they are at that moment.
 */
#include "tools/render_platform.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "tools/ffmpeg_probe.h"

#include <fmt/format.h>

#include <chrono>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// Tells whether `path` is a file directly in `bin`, by the strongest comparison that works. With
// both sides resolved, links are followed: a link elsewhere that points to bin/r.exe counts as
// managed, while bin/sub/r.exe does not, since its parent is bin/sub. If that fails, the file of
// the same name in `bin` is resolved and compared, and last the two path texts, ignoring ASCII
// case.
bool is_managed_copy(const ProjectPaths& paths, const stdfs::path& path) {
    const stdfs::path& dir = paths.bin_dir;
    std::error_code ec1, ec2;
    const stdfs::path resolved = stdfs::canonical(path, ec1);
    const stdfs::path resolved_dir = stdfs::canonical(dir, ec2);
    if (!ec1 && !ec2) return resolved.has_parent_path() && resolved.parent_path() == resolved_dir;
    const stdfs::path last = path.filename();
    // A path ending in a separator has no file name, so there is nothing to look for in `bin`.
    if (last.empty()) return false;
    const stdfs::path candidate = dir / last;
    std::error_code ec3;
    const stdfs::path resolved_candidate = stdfs::canonical(candidate, ec3);
    if (!ec1 && !ec3) return resolved == resolved_candidate;
    const std::string a = normalize_path_text(path), b = normalize_path_text(candidate);
    return a.size() == b.size() && text::iequals_ascii(a, b);
}

} // namespace

// None stands for the published renderer, and a blank setting, a path that cannot be read and a
// managed copy all lead there. A folder does pass, and is_renderer_program refuses it later. A
// relative path is taken from the process's working directory.
std::optional<stdfs::path> custom_renderer_override(const ProjectPaths& paths, std::string_view setting) {
    const std::string_view trimmed = text::trim(setting);
    if (trimmed.empty()) return std::nullopt;
    const stdfs::path path{std::string(trimmed)};
    std::error_code ec;
    const auto st = stdfs::status(path, ec);
    if (ec || !stdfs::exists(st)) return std::nullopt;
    if (is_managed_copy(paths, path)) return std::nullopt;
    return path;
}

// Native means only "not a PE image": a folder or a text file gives it too. Whether the file is a
// program at all is for is_renderer_program to say.
RendererPlatform renderer_platform(const std::optional<stdfs::path>& custom_renderer) {
    if (!custom_renderer) return RendererPlatform::Windows;
    return platform::is_windows_program(*custom_renderer) ? RendererPlatform::Windows : RendererPlatform::Native;
}

RendererPlatform renderer_platform_for_setting(const ProjectPaths& paths, std::string_view override_setting) {
    return renderer_platform(custom_renderer_override(paths, override_setting));
}

FfmpegBuild ffmpeg_build_for(RendererPlatform platform) {
    return platform == RendererPlatform::Windows ? FfmpegBuild::Windows : FfmpegBuild::System;
}

bool is_renderer_program(const stdfs::path& file) {
    std::error_code ec;
    const stdfs::file_status st = stdfs::status(file, ec);
    if (ec || !stdfs::is_regular_file(st)) return false;
    // Tested before the permissions because Wine loads the file itself: a .exe with mode 0644
    // passes here, while a Linux program with that mode is refused below.
    if (platform::is_windows_program(file)) return true;
    constexpr stdfs::perms kAnyExec = stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec;
    if ((st.permissions() & kAnyExec) == stdfs::perms::none) return false;
    const Result<std::string> head = fs::read_file_start(file, 4);
    if (!head.ok()) return false;
    const std::string_view start(*head);
    // The literal is split because a hex escape takes in every hex digit that follows, so
    // "\x7fELF" would read the E as part of the number. The length 4 covers the 0x7F byte and the
    // three letters.
    return start == std::string_view("\x7f" "ELF", 4) || start.starts_with("#!");
}

Status check_custom_renderer_program(const ProjectPaths& paths, std::string_view override_setting) {
    const std::optional<stdfs::path> custom = custom_renderer_override(paths, override_setting);
    if (custom && !is_renderer_program(*custom)) return AppError::process(std::string(kRendererNotAProgram));
    return ok();
}

json::Value ffmpeg_tools_snapshot(const ProjectPaths& paths, const AppConfig& config) {
    // The platform comes first because it picks which build's tools are reported.
    const RendererPlatform platform = renderer_platform_for_setting(paths, config.renderer_override_path);
    json::Value tools = to_json(collect_ffmpeg_tools(paths, ffmpeg_build_for(platform)));
    // A Windows renderer's note says whether Wine, which runs both, is there.
    if (platform == RendererPlatform::Windows) tools.add("wineFound", platform::find_wine().has_value());
    return tools;
}

// FFmpeg is checked only for a native renderer, whose system build is never downloaded. The
// Windows build may still be absent at this point, as ensure_ffmpeg_tools installs it. The
// system's tools need only exist here; they are not run.
Status check_renderer_can_start(const ProjectPaths& paths, RendererPlatform platform) {
    if (platform == RendererPlatform::Windows) {
        if (!platform::find_wine()) return AppError::process(std::string(kRendererNeedsWine));
        return ok();
    }
    const FfmpegTools tools = collect_ffmpeg_tools(paths, FfmpegBuild::System);
    if (!tools.ffmpeg.exists || !tools.ffprobe.exists)
        return AppError::process(std::string(kSystemFfmpegMissing));
    return ok();
}

Status check_renderer_can_start(const ProjectPaths& paths, std::string_view override_setting) {
    // Must come first: a text file would count as Native below, and the user would read about
    // FFmpeg or get an ok instead of hearing that the file is not a program.
    PYLO_TRY(check_custom_renderer_program(paths, override_setting));
    return check_renderer_can_start(paths, renderer_platform_for_setting(paths, override_setting));
}

boost::asio::awaitable<Status> prepare_wine(AppHandle& app, platform::WineCommands wine) {
    platform::WineHost& host = app.state().wine();
    if (co_await run_blocking([&host] { return host.prefix_ready(); })) co_return ok();
    const auto started = std::chrono::steady_clock::now();
    // Stays false when ensure_prefix succeeds without calling on_create, so the log has no "ready"
    // line without a "Preparing" line before it.
    bool created = false;
    // A named local, so the callback and the variables it refers to live in this coroutine's frame
    // until ensure_prefix has finished.
    const std::function<void(const std::optional<stdfs::path>&)> on_create =
        [&](const std::optional<stdfs::path>& set_aside) {
            created = true;
            if (set_aside)
                push_log(app,
                         fmt::format("The Wine prefix in {} could not run programs (its registry or drive_c "
                                     "is missing); it was moved to {} and is made anew",
                                     display_path(host.prefix()), display_path(*set_aside)));
            push_log(app, fmt::format("Preparing Wine for the renderer in {} (first start only)",
                                      display_path(host.prefix())));
        };
    Status made = co_await host.ensure_prefix(wine, on_create);
    if (!made.ok()) {
        push_log(app, made.error().display());
        co_return made;
    }
    if (!created) co_return ok();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    push_log(app, fmt::format("Wine is ready in {} ({:.1f} s)", display_path(host.prefix()), seconds));
    co_return ok();
}

// `wine_` and `hold_` are set together at the end, so a launch either has both or is native. The
// launch keeps a pointer to the managed state, which must outlive it.
boost::asio::awaitable<Result<RendererLaunch>> RendererLaunch::prepare(AppHandle& app, stdfs::path renderer) {
    ManagedState& state = app.state();
    RendererLaunch launch(state, std::move(renderer));
    const bool windows =
        co_await run_blocking([&launch] { return platform::is_windows_program(launch.renderer_); });
    if (!windows) co_return std::move(launch);
    std::optional<platform::WineCommands> wine = co_await run_blocking([] { return platform::find_wine(); });
    if (!wine) co_return AppError::process(std::string(kRendererNeedsWine));
    PYLO_CO_TRY(co_await prepare_wine(app, *wine));
    // Taken last, after the steps that can fail, so an error return has no hold to give back.
    // `wine` is moved only afterwards because it is still read here.
    launch.hold_ = co_await state.wine().hold(*wine);
    launch.wine_ = std::move(wine);
    co_return std::move(launch);
}

// Tests `wine_` just as spec does, so the form of the arguments and the way the child starts
// agree.
std::string RendererLaunch::path_text(const stdfs::path& path) const {
    if (wine_) return platform::wine_path_text(path);
    return path.string();
}

platform::ProcessSpec RendererLaunch::spec(std::vector<std::string> args) const {
    platform::ProcessSpec spec;
    spec.program = renderer_;
    spec.args = std::move(args);
    if (wine_) {
        // The renderer's own FFmpeg calls go through Windows' search path, which PATH does not
        // reach under Wine.
        state_->wine().wrap(spec, *wine_, {managed_tools_dir(state_->paths)});
    } else {
        prepend_ffmpeg_to_path(spec, state_->paths);
    }
    return spec;
}

boost::asio::awaitable<void> RendererLaunch::finish() {
    // A native launch took no hold, so callers can finish either kind without asking which it is.
    if (!hold_.held()) co_return;
    co_await state_->wine().release(std::move(hold_));
}

} // namespace pylo
