/*
 * Checks a job assignment and prepares the folder its files go into. The assignment's id and
 * extension hints are reduced to plain characters before they become part of a path, and the
 * resulting layout is computed without touching the disk. Preparing the folder then takes that
 * layout, recreates the folder empty and returns the owner that deletes everything again when it
 * is destroyed.
 */
#include "work/job/job_checks.h"

#include "platform/folders.h"
#include "records/text.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxDirNameCodePoints = 96;
constexpr std::size_t kMaxExtensionBytes = 12;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_blank_opt(const std::optional<std::string>& s) { return !s || text::is_blank(*s); }

bool is_extension_text(std::string_view s) {
    return !s.empty() && s.size() <= kMaxExtensionBytes && std::all_of(s.begin(), s.end(), is_ascii_alnum);
}

// Calls `each` with every code point of `s` as its bytes (an ill-formed byte counts alone).
template <typename F> void for_each_code_point(std::string_view s, F each) {
    for (std::size_t i = 0; i < s.size();) {
        // The floor of 1 keeps the loop moving: a length of 0 for an ill-formed byte would leave
        // `i` in place forever.
        const std::size_t n = std::max<std::size_t>(1, text::utf8_sequence_length(s.substr(i)));
        each(s.substr(i, n));
        i += n;
    }
}

AppError io_error_for(std::string_view what, const stdfs::path& path, const std::error_code& ec) {
    return AppError::io(fmt::format("{} {}: {} (os error {})", what, path.string(), ec.message(), ec.value()));
}

} // namespace

// The checks run in order and the first that fails supplies the message, so a job with several
// faults reports just one.
Status validate_job_assignment(const JobAssignment& job) {
    if (text::is_blank(job.id)) return AppError::invalid_input("job missing id");
    if (job.attempt_number && *job.attempt_number == 0)
        return AppError::invalid_input("job declared invalid attempt number");
    const WorkerResolution& r = job.resolution;
    const bool size_ok = (r.width == 1920 && r.height == 1080) || (r.width == 1280 && r.height == 720);
    if (!size_ok || r.fps != 60)
        return AppError::invalid_input(
            fmt::format("unexpected render resolution requested: {}x{}@{}", r.width, r.height, r.fps));
    if (text::is_blank(job.output_upload_url)) return AppError::invalid_input("job missing output upload URL");
    if (text::is_blank(job.output_storage_key)) return AppError::invalid_input("job missing output storage key");
    if (job.max_output_size_bytes == 0) return AppError::invalid_input("job declared invalid max output size");
    // An absent index and a negative one fail alike; 0 is valid. Autoplay always needs it, a
    // replay job only when it comes with a mapset URL.
    const bool difficulty_ok = job.difficulty_index && *job.difficulty_index >= 0;
    if (job.render_mode == WorkerRenderMode::Autoplay) {
        if (is_blank_opt(job.mapset_url) || !difficulty_ok)
            return AppError::invalid_input("autoplay job missing valid mapset URL or difficulty index");
        return ok();
    }
    if (is_blank_opt(job.replay_url)) return AppError::invalid_input("replay job missing replay URL");
    if (job.mapset_url) {
        if (!difficulty_ok) return AppError::invalid_input("replay job missing valid difficulty index for mapset");
    } else if (!job.beatmap_url) {
        return AppError::invalid_input("replay job missing resolved mapset or beatmap URL");
    }
    return ok();
}

// Each code point gives one ASCII byte, so the name has at most 96 bytes and holds no separator or
// dot: "../a" becomes "___a". An empty name gets a fresh UUID, which differs on every call.
std::string sanitize_dir_name(std::string_view name) {
    std::string out;
    std::size_t count = 0;
    for_each_code_point(name, [&](std::string_view cp) {
        if (count++ >= kMaxDirNameCodePoints) return;
        out.push_back(cp.size() == 1 && (is_ascii_alnum(cp[0]) || cp[0] == '-') ? cp[0] : '_');
    });
    return out.empty() ? text::new_uuid_v4() : out;
}

// Accepts a bare extension or a file name or path: ".OSZ" and "C:\maps\Song.OSZ" both give ".osz".
// Text without a dot, such as "osz", gives the fallback, as does an extension that is empty,
// longer than 12 bytes or not purely ASCII letters and digits.
std::string normalize_file_extension(const std::optional<std::string>& hint, std::string_view fallback) {
    if (is_blank_opt(hint)) return std::string(fallback);
    const std::string_view t = text::trim(*hint);
    if (t.size() > 1 && t[0] == '.' && is_extension_text(t.substr(1))) return text::to_lower_ascii(t);
    // The extension of the last component, read as a Windows path.
    std::string_view component = t;
    if (std::size_t sep = component.find_last_of("/\\"); sep != std::string_view::npos) {
        component = component.substr(sep + 1);
    } else if (component.size() >= 2 && component[1] == ':' &&
               ((component[0] >= 'a' && component[0] <= 'z') || (component[0] >= 'A' && component[0] <= 'Z'))) {
        component = component.substr(2); // a drive prefix: "c:name.osz"
    }
    const std::size_t dot = component.rfind('.');
    // A dot at position 0 marks a hidden file's name, not an extension; a bare ".osz" was already
    // accepted above.
    if (dot == std::string_view::npos || dot == 0 || component == "..") return std::string(fallback);
    const std::string_view ext = component.substr(dot + 1);
    if (!is_extension_text(ext)) return std::string(fallback);
    std::string out = ".";
    out += text::to_lower_ascii(ext);
    return out;
}

// Appends to `out` without clearing it. A multi-byte character becomes a single '_', not one per
// byte.
void filter_file_stem_chars(std::string_view s, std::string& out) {
    for_each_code_point(s, [&](std::string_view cp) {
        const char c = cp[0];
        out.push_back(cp.size() == 1 && (is_ascii_alnum(c) || c == '-' || c == '_') ? c : '_');
    });
}

std::string sanitize_file_stem(const std::optional<std::string>& value, std::string_view fallback) {
    const std::string_view source = is_blank_opt(value) ? fallback : text::trim(*value);
    std::string filtered;
    filter_file_stem_chars(source, filtered);
    const std::size_t first = filtered.find_first_not_of('_');
    if (first == std::string::npos) return std::string(fallback);
    const std::size_t last = filtered.find_last_not_of('_');
    return filtered.substr(first, last - first + 1);
}

JobFolderLayout job_folder_layout(const stdfs::path& base, const JobAssignment& job) {
    JobFolderLayout l;
    l.folder = base / sanitize_dir_name(job.id);
    l.output = l.folder / "output.mp4";
    l.replay = l.folder / ("replay" + normalize_file_extension(job.replay_extension, ".osr"));
    l.beatmap = l.folder / ("beatmap" + normalize_file_extension(job.beatmap_extension, ".osu"));
    l.mapset = l.folder / ("mapset" + normalize_file_extension(job.mapset_extension, ".osz"));
    l.skin = l.folder / ("skin" + normalize_file_extension(job.skin_extension, ".osk"));
    l.hud_config = l.folder / "hud-config.json";
    l.autoplay_mods = l.folder / "autoplay-mods.json";
    l.intro_user = l.folder / "intro-user.json";
    l.render_report = l.folder / "render-report.json";
    return l;
}

Result<stdfs::path> job_base_dir(const stdfs::path& temp) {
    const stdfs::path base = (temp.empty() ? platform::temp_dir() : temp) / fmt::format("pylo-worker-{}", ::getuid());
    // An existing entry is accepted here because the checks below judge whatever stands at that
    // path.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved first, since the calls that build the message may change errno.
        const int err = errno;
        return AppError::io(fmt::format("failed to create {}: {} (os error {})", base.string(), std::strerror(err), err));
    }
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link fails the folder test even when it
    // points to a folder.
    if (::lstat(base.c_str(), &st) != 0) {
        const int err = errno;
        return AppError::io(fmt::format("failed to inspect {}: {} (os error {})", base.string(), std::strerror(err), err));
    }
    // Any group or other permission bit refuses the folder: 0700 passes, while 0750 leaves 050
    // under the mask.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return AppError::io(fmt::format(
            "refusing the job folder base {}: it must be a folder of this user's own, closed to others", base.string()));
    return base;
}

TempPathCleanup::~TempPathCleanup() {
    for (const stdfs::path& p : paths_) {
        std::error_code ec;
        // symlink_status does not follow links, so a link to a folder is removed as a link.
        // Failures are dropped, and one path's failure does not stop the next.
        if (stdfs::is_directory(stdfs::symlink_status(p, ec)))
            stdfs::remove_all(p, ec);
        else
            stdfs::remove(p, ec);
    }
}

// Deletes whatever an earlier run left in the folder, so the caller must hold the folder's claim
// first. On an error no cleanup object is returned.
Result<TempPathCleanup> prepare_job_folder(const JobFolderLayout& l) {
    std::error_code ec;
    stdfs::remove_all(l.folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return io_error_for("failed to remove", l.folder, ec);
    stdfs::create_directories(l.folder, ec);
    if (ec) return io_error_for("failed to create", l.folder, ec);
    // The folder comes last, so its recursive removal also takes files that the list does not
    // name. Listed files that were never made do no harm.
    return TempPathCleanup({l.replay, l.beatmap, l.mapset, l.skin, l.hud_config, l.autoplay_mods, l.intro_user,
                            l.render_report, l.output, l.folder});
}

} // namespace pylo
