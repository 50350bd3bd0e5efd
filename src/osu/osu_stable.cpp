/*
 * Finds a local osu!stable installation and checks its folders, at two levels of strictness.
 * Detection and the settings check put a root through textual path rules, resolve it to canonical
 * form and stop with an error at the first folder that fails. The status and its snapshot form
 * only ask what is a folder right now and leave the rest absent. Detection and status take their
 * candidate from the same function, so both look at the same place; the overloads without a local
 * data folder ask the platform for it and forward.
 */
#include "osu/osu_stable.h"

#include "osu/utf8.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "records/app_config.h"

#include <algorithm>
#include <system_error>

namespace pylo {

namespace stdfs = std::filesystem;

namespace {

// With an error code passed in, a missing or unreadable path gives false instead of throwing,
// which is what lets the status never fail.
bool is_folder(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec); // follows links
}

bool is_file(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec); // follows links
}

stdfs::path data_r(const stdfs::path& root) {
    return root / "Data" / "r";
}

// Absolute as the Windows rules mean it, in Linux terms: a root separator, or the two
// separators of a network (UNC) path, which the network rule then refuses.
bool is_absolute_local_form(std::string_view text) {
    return text.starts_with('/') || text.starts_with("\\\\");
}

bool is_network_path(std::string_view text) {
    // The size check guards the read of the second character. Either kind of slash counts in
    // either position, so "//nas/osu" and "\\nas\osu" are network paths while "/home/osu" and a
    // lone "/" are not.
    if (text.size() < 2) return false;
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    return sep(text[0]) && sep(text[1]);
}

bool has_parent_segment(const stdfs::path& p) {
    // Compares whole components, so "/games/../osu" is caught but a folder named "a..b" passes.
    return std::any_of(p.begin(), p.end(), [](const stdfs::path& part) { return part == ".."; });
}

// Component-wise prefix test; "/osu" does not contain "/osu2".
bool lies_inside(const stdfs::path& child, const stdfs::path& root) {
    auto c = child.begin();
    // Purely textual, so both paths must already be canonical. With root "/games/osu!", a Songs
    // folder resolved to "/mnt/songs" differs at the second component and gives false; a child
    // that ends before the root does is outside too, and equal paths count as inside.
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

} // namespace

std::optional<stdfs::path> default_osu_stable_root(std::string_view override_text) {
    return default_osu_stable_root(override_text, platform::windows_local_app_data_dir());
}

Result<OsuStablePaths> detect_osu_stable(std::string_view override_text) {
    return detect_osu_stable(override_text, platform::windows_local_app_data_dir());
}

OsuStableStatus resolve_osu_stable_status(std::string_view override_text) {
    return resolve_osu_stable_status(override_text, platform::windows_local_app_data_dir());
}

Result<OsuStablePaths> detect_osu_stable(const AppConfig& config) {
    return detect_osu_stable(config.auto_renderer.osu_stable_path_override);
}

OsuStableStatus resolve_osu_stable_status(const AppConfig& config) {
    return resolve_osu_stable_status(config.auto_renderer.osu_stable_path_override);
}

std::string path_display_text(const stdfs::path& path) {
    return decode_utf8_lossy(path.native());
}

OsuStableFacts osu_stable_snapshot(const AppConfig& config) {
    const OsuStableStatus status =
        resolve_osu_stable_status(config.auto_renderer.osu_stable_path_override);
    // An absent folder stays absent rather than turning into an empty text.
    auto display = [](const std::optional<stdfs::path>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return path_display_text(*p);
    };
    return OsuStableFacts{.osu_stable_detected = status.osu_stable_detected,
                          .replay_dir_ready = status.replay_dir_ready,
                          .stable_replay_dir_ready = status.stable_replay_dir_ready,
                          .songs_dir_ready = status.songs_dir_ready,
                          .osu_stable_root = display(status.osu_stable_root),
                          .replay_dir = display(status.replay_dir),
                          .stable_replay_dir = display(status.stable_replay_dir),
                          .songs_dir = display(status.songs_dir)};
}

std::optional<stdfs::path> default_osu_stable_root(std::string_view override_text,
                                                   const std::optional<stdfs::path>& local_app_data) {
    const std::string_view trimmed = trim_unicode_space(override_text);
    // A typed override is returned even when nothing exists there, so a wrong one meets validation
    // and its specific message instead of silently falling back to the default folder.
    if (!trimmed.empty()) return stdfs::path(std::string(trimmed));
    if (!local_app_data) return std::nullopt;
    stdfs::path candidate = *local_app_data / "osu!";
    // The default is offered only when it exists. Without it detection reports that osu!stable was
    // not found, rather than complaining about a path the user never typed.
    if (!is_folder(candidate)) return std::nullopt;
    return candidate;
}

namespace {

// Why a folder could not be resolved, in words that say where and what to do; the system's own
// text for the rarer reasons.
std::string unresolved_reason(const stdfs::path& path, const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory)
        return "there is no folder at " + path.string() + "; choose the osu! folder, or clear the field to detect it";
    if (ec == std::errc::not_a_directory)
        return "a part of " + path.string() + " is a file, not a folder; choose the osu! folder";
    if (ec == std::errc::permission_denied)
        return "this user may not open " + path.string() + "; choose a folder this user can read";
    return fs::io_error(ec).message();
}

} // namespace

Result<stdfs::path> validate_osu_stable_dir(const stdfs::path& path) {
    const std::string& text = path.native();
    if (text.empty()) return AppError::invalid_input("no osu! folder was given; choose the osu! folder");
    // The text rules come before any file system call: canonical() resolves ".." away, so such a
    // segment could no longer be seen afterwards. Network paths starting with two backslashes pass
    // this first test on purpose, to reach the message written for them below.
    if (!is_absolute_local_form(text))
        return AppError::invalid_input(text + " is not a whole folder path; choose the osu! folder with Select, or "
                                              "type its path from / on");
    if (has_parent_segment(path))
        return AppError::invalid_input(text + " goes through \"..\"; choose the osu! folder with Select, or type "
                                              "its path without \"..\"");
    if (is_network_path(text))
        return AppError::invalid_input(text + " is on another computer, and Pylo watches only folders of this PC; "
                                              "choose the osu! folder on this PC");

    std::error_code ec;
    // canonical() needs every component to exist, so a missing folder shows up here as an error
    // code. On success links are resolved, which the containment test in detection depends on.
    stdfs::path resolved = stdfs::canonical(path, ec);
    if (ec) return AppError::invalid_input(unresolved_reason(path, ec));
    if (!is_folder(resolved))
        return AppError::invalid_input(text + " is a file, not a folder; choose the osu! folder");
    return resolved;
}

namespace {

// A folder of the installation that the chosen folder lacks, and what to do about it.
AppError missing_part(const stdfs::path& root, std::string_view part) {
    // The text of `part` selects the message, so callers must spell "Data/r" exactly like this;
    // other values are placed into the sentence as they are, hence "Songs folder".
    if (part == "Data/r")
        return AppError::invalid_input(path_display_text(root) + " has no Data/r folder for the replays osu! saves: play "
                                                       "a map in this osu! once, or choose the osu! you play");
    return AppError::invalid_input(path_display_text(root) + " has no " + std::string(part) +
                                   ": choose the osu! folder itself, the one with osu!.exe, osu!.db and Songs");
}

// A folder inside the installation: the path rules, with a missing one said as missing.
Result<stdfs::path> validate_part(const stdfs::path& root, const stdfs::path& folder, std::string_view part) {
    std::error_code ec;
    // exists() also gives false when a parent folder may not be searched. That case is let through
    // to the path rules, whose message names the permission instead of claiming that the folder is
    // missing.
    if (!stdfs::exists(folder, ec) && ec != std::errc::permission_denied) return missing_part(root, part);
    return validate_osu_stable_dir(folder);
}

} // namespace

Result<OsuStablePaths> detect_osu_stable(std::string_view override_text,
                                         const std::optional<stdfs::path>& local_app_data) {
    const auto candidate = default_osu_stable_root(override_text, local_app_data);
    if (!candidate)
        return AppError::config("osu!stable was not found on this PC; choose its folder (the one with osu!.exe "
                                "and osu!.db) in Settings");

    OsuStablePaths paths;
    // The root goes first because the other folders are built from its canonical form.
    PYLO_TRY_ASSIGN(paths.root, validate_osu_stable_dir(*candidate));
    PYLO_TRY_ASSIGN(paths.replay_dir, validate_part(paths.root, data_r(paths.root), "Data/r"));
    // Replays is optional: when it is no folder the field stays absent and detection goes on. Once
    // it is a folder, though, a failed path rule fails the whole detection.
    if (const stdfs::path replays = paths.root / "Replays"; is_folder(replays)) {
        PYLO_TRY_ASSIGN(paths.stable_replay_dir, validate_osu_stable_dir(replays));
    }
    PYLO_TRY_ASSIGN(paths.songs_dir, validate_part(paths.root, paths.root / "Songs", "Songs folder"));

    // The folders are resolved, so a link that leads out of the root shows here.
    const bool inside = lies_inside(paths.replay_dir, paths.root) &&
                        lies_inside(paths.songs_dir, paths.root) &&
                        (!paths.stable_replay_dir || lies_inside(*paths.stable_replay_dir, paths.root));
    if (!inside)
        return AppError::config("a folder of " + paths.root.string() +
                                " (Data/r, Replays or Songs) is a link to a place outside it; Pylo watches "
                                "only folders inside the osu! folder: make them real folders there");
    return paths;
}

std::vector<stdfs::path> replay_watch_dirs(const OsuStablePaths& paths) {
    std::vector<stdfs::path> dirs{paths.replay_dir};
    if (paths.stable_replay_dir) dirs.push_back(*paths.stable_replay_dir);
    return dirs;
}

OsuStableStatus resolve_osu_stable_status(std::string_view override_text,
                                          const std::optional<stdfs::path>& local_app_data) {
    OsuStableStatus status;
    const auto candidate = default_osu_stable_root(override_text, local_app_data);
    if (!candidate) return status;
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(*candidate, ec);
    // Every early return hands back the default status, which keeps all flags false and all paths
    // absent together.
    if (ec || !is_folder(root)) return status;

    status.osu_stable_detected = true;
    status.osu_stable_root = root;
    // These paths are joined to the root but not resolved or tested for containment. A Songs link
    // leading outside the root therefore counts as ready here, while detection refuses it.
    if (stdfs::path p = data_r(root); is_folder(p)) status.replay_dir = std::move(p);
    if (stdfs::path p = root / "Replays"; is_folder(p)) status.stable_replay_dir = std::move(p);
    if (stdfs::path p = root / "Songs"; is_folder(p)) status.songs_dir = std::move(p);
    // Either folder is enough: with only Replays present this is true although `replay_dir` is
    // absent. Detection, in contrast, requires Data/r.
    status.replay_dir_ready = status.replay_dir.has_value() || status.stable_replay_dir.has_value();
    status.stable_replay_dir_ready = status.stable_replay_dir.has_value();
    status.songs_dir_ready = status.songs_dir.has_value();
    return status;
}

Result<std::string> validate_osu_stable_root(std::string_view input) {
    const std::string_view trimmed = trim_unicode_space(input);
    if (trimmed.empty()) return std::string();
    PYLO_TRY_ASSIGN(const stdfs::path root, validate_osu_stable_dir(stdfs::path(std::string(trimmed))));
    // Unlike detection, this asks for osu!.db as a regular file. The first part found missing
    // decides the message.
    if (!is_file(root / "osu!.db")) return missing_part(root, "osu!.db");
    if (!is_folder(root / "Songs")) return missing_part(root, "Songs folder");
    if (!is_folder(data_r(root))) return missing_part(root, "Data/r");
    // The text is the canonical root, so a typed link comes back as its target.
    return path_display_text(root);
}

} // namespace pylo
