#include "state/install_leftovers.h"

#include "platform/fs.h"

#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace pylo {

namespace stdfs = std::filesystem;

namespace {

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "{prefix}{uuid}{suffix}".
bool has_uuid_form(std::string_view name, std::string_view prefix, std::string_view suffix) {
    if (name.size() != prefix.size() + 36 + suffix.size()) return false;
    return name.starts_with(prefix) && name.ends_with(suffix) && is_uuid(name.substr(prefix.size(), 36));
}

// ".{name}.{uuid}.part", as download_verified and the tool copy name them.
bool is_partial_download_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".part";
    if (name.size() < 1 + 1 + 1 + 36 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
        return false;
    const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
    return rest[rest.size() - 37] == '.' && is_uuid(rest.substr(rest.size() - 36));
}

// The latest change of the entry, a folder's own entries included (not followed into links).
stdfs::file_time_type newest_change(const stdfs::directory_entry& entry) {
    std::error_code ec;
    stdfs::file_time_type newest = entry.last_write_time(ec);
    if (ec) newest = stdfs::file_time_type::max();
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
        for (stdfs::recursive_directory_iterator it(entry.path(), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code e;
            const auto t = it->symlink_status(e).type() == stdfs::file_type::symlink
                               ? stdfs::file_time_type::min()
                               : it->last_write_time(e);
            if (e) return stdfs::file_time_type::max();
            if (t > newest) newest = t;
        }
        if (ec) return stdfs::file_time_type::max();
    }
    return newest;
}

bool old_enough(const stdfs::directory_entry& entry, std::chrono::seconds min_age) {
    return newest_change(entry) + min_age <= stdfs::file_time_type::clock::now();
}

// Removes a regular file unless someone holds its lock. The lock is taken before the removal and
// held across it, so a download cannot start locking it in between.
void remove_unlocked_file(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(file.c_str());
    ::close(fd);
}

enum class Kind : unsigned char { File, Folder };

template <typename Match>
void remove_matching(const stdfs::path& folder, Kind kind, std::chrono::seconds min_age, Match match) {
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!match(std::string_view(name))) continue;
        std::error_code e;
        const stdfs::file_type type = it->symlink_status(e).type();
        if (e) continue;
        if (kind == Kind::File && type != stdfs::file_type::regular) continue;
        if (kind == Kind::Folder && type != stdfs::file_type::directory) continue;
        if (!old_enough(*it, min_age)) continue;
        if (kind == Kind::File) {
            remove_unlocked_file(it->path());
        } else {
            stdfs::remove_all(it->path(), e);
        }
    }
}

} // namespace

void remove_stale_ffmpeg_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.data_dir, Kind::File, kPartialMinAge, [](std::string_view n) {
        return is_partial_download_name(n) && n.starts_with(".ffmpeg-release-essentials-");
    });
    remove_matching(paths.data_dir, Kind::File, kLeftoverMinAge, [](std::string_view n) {
        return has_uuid_form(n, "ffmpeg-release-essentials-", ".zip");
    });
    remove_matching(paths.data_dir, Kind::Folder, kLeftoverMinAge,
                    [](std::string_view n) { return has_uuid_form(n, "ffmpeg-install-", ""); });
    remove_matching(paths.bin_dir / "ffmpeg", Kind::File, kPartialMinAge, is_partial_download_name);
}

void remove_stale_renderer_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.bin_dir, Kind::File, kPartialMinAge, is_partial_download_name);
    fs::remove_stale_temporaries(paths.bin_dir);
}

void remove_stale_installer_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.data_dir / "updates", Kind::File, kLeftoverMinAge,
                    [](std::string_view n) { return n.size() > 9 && n.ends_with(".download"); });
}

void remove_stale_install_leftovers(const ProjectPaths& paths) {
    remove_stale_ffmpeg_leftovers(paths);
    remove_stale_renderer_leftovers(paths);
    remove_stale_installer_leftovers(paths);
}

} // namespace pylo
