/*
 * Turns a checked job and the paths of its fetched files into the renderer's argument list. Paths
 * pass through one lambda that picks the native or Windows spelling, and numbers are limited to
 * their range and written by plain_decimal. Optional settings that are unset add no argument,
 * which leaves the choice to the renderer. The mode decides the leading options, and the rest are
 * common to both modes.
 */
#include "work/job/renderer_args.h"

#include "platform/windows_programs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace pylo {

namespace {

// A missing path here is a broken precondition of the caller, not a bad job, so it throws instead
// of returning an error. `what` becomes the exception's message.
const std::filesystem::path& required(const std::optional<std::filesystem::path>& p, const char* what) {
    if (!p) throw std::logic_error(what);
    return *p;
}

void add(std::vector<std::string>& args, std::string option, std::string value) {
    args.push_back(std::move(option));
    args.push_back(std::move(value));
}

void add_clamped(std::vector<std::string>& args, const char* option, const std::optional<double>& value,
                 double lo, double hi) {
    if (!value || !std::isfinite(*value)) return;
    add(args, option, plain_decimal(std::clamp(*value, lo, hi)));
}

// Blur values: clamped to 0..100, left out unless above 0, then rounded half away from zero.
void add_blur(std::vector<std::string>& args, const char* option, const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return;
    const double clamped = std::clamp(*value, 0.0, 100.0);
    if (!(clamped > 0.0)) return;
    // For example, 37.5 is passed as "38" and 250 as "100".
    add(args, option, plain_decimal(std::round(clamped)));
}

// Unset and true both add nothing; only an explicit false passes the switch.
void add_flag_if_false(std::vector<std::string>& args, const char* option, const std::optional<bool>& value) {
    if (value && !*value) args.emplace_back(option);
}

} // namespace

std::string plain_decimal(double value) {
    value += 0.0; // -0 is written as 0
    char buf[512];
    // Fixed format without a precision gives the shortest digits that read back exactly, so 100.0
    // becomes "100" and 37.5 stays "37.5". Even the longest finite double fits the buffer in this
    // form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::vector<std::string> build_renderer_args(const JobAssignment& job, const JobInputPaths& paths,
                                             const std::filesystem::path& output_path,
                                             const std::filesystem::path& songs_dir,
                                             const std::optional<std::filesystem::path>& report_path,
                                             RendererPathForm form) {
    const auto text = [form](const std::filesystem::path& p) {
        return form == RendererPathForm::Windows ? platform::wine_path_text(p) : p.string();
    };
    std::vector<std::string> args;
    // A job without an index uses difficulty 0. The index is only passed along with a mapset, so a
    // replay with a single beatmap gets none.
    const std::string diff_index = std::to_string(job.difficulty_index.value_or(0));
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        add(args, "--mapset", text(required(paths.mapset_path, "validated mapset path")));
        add(args, "--diff-index", diff_index);
        add(args, "--autoplay-mods-config",
            text(required(paths.autoplay_mods_path, "validated autoplay mods path")));
    } else {
        add(args, "--replay", text(required(paths.replay_path, "validated replay path")));
        if (paths.mapset_path) {
            add(args, "--mapset", text(*paths.mapset_path));
            add(args, "--diff-index", diff_index);
        }
    }
    add(args, "--width", std::to_string(job.resolution.width));
    add(args, "--height", std::to_string(job.resolution.height));
    add(args, "--fps", std::to_string(job.resolution.fps));
    add(args, "--out", text(output_path));
    // run_launched_renderer passes the job folder as `songs_dir`, so this option points into the
    // folder that is removed after the run.
    add(args, "--songs-dir", text(songs_dir));
    if (paths.skin_path) add(args, "--skin", text(*paths.skin_path));
    if (paths.hud_config_path) add(args, "--hud-config", text(*paths.hud_config_path));
    if (paths.intro_user_path) add(args, "--intro-user-json", text(*paths.intro_user_path));
    add_flag_if_false(args, "--no-intro", job.render_intro_enabled);
    add_clamped(args, "--bg-opacity", job.bg_opacity, 0, 100);
    add_clamped(args, "--ss", job.scroll_speed, 1, 60);
    add_blur(args, "--motion-blur", job.motion_blur_percent);
    add_blur(args, "--bg-blur", job.background_blur_percent);
    add_flag_if_false(args, "--no-bg-video", job.background_video_enabled);
    add_flag_if_false(args, "--no-storyboard", job.storyboard_enabled);
    add_flag_if_false(args, "--no-skin-animations", job.skin_animations_enabled);
    add_flag_if_false(args, "--no-combo-burst", job.combo_images_enabled);
    add_clamped(args, "--music-volume", job.music_volume, 0, 100);
    add_clamped(args, "--hitsound-volume", job.hitsound_volume, 0, 100);
    // run_render_job fills either the mapset or the beatmap path for a replay, so `--osu` and
    // `--mapset` do not meet in one command line there.
    if (paths.beatmap_path) add(args, "--osu", text(*paths.beatmap_path));
    if (report_path) add(args, "--report-out", text(*report_path));
    return args;
}

} // namespace pylo
