#include "state/install_leftovers.h"

#include "platform/fs.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A descriptor that closes itself.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder `folder` as a descriptor, reached from `base` (taken as it is, links followed)
// through the steps below it, none of which may be a link: a clean-up never follows a link the
// user put in place of one of our folders. -1 when a step is missing, a link or no folder.
int open_folder(const stdfs::path& base, const stdfs::path& folder) {
    stdfs::path steps = folder.lexically_relative(base);
    if (steps.empty() || *steps.begin() == "..") steps.clear(); // not below `base`: taken as it is
    const stdfs::path& start = steps.empty() ? folder : base;
    int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const stdfs::path& step : steps) {
        if (fd < 0 || step == ".") continue;
        const int next = ::openat(fd, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool changed_before(const struct stat& st, std::chrono::seconds min_age) {
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return changed + min_age <= std::chrono::system_clock::now();
}

// Removes the regular file `name` in the folder `dir` unless someone holds its lock or it
// changed less than `min_age` ago. The lock is taken before the removal and held across it, so
// a writer cannot start locking it in between.
void remove_unlocked_file(int dir, const char* name, std::chrono::seconds min_age) {
    Descriptor file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !changed_before(st, min_age)) return;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) ::unlinkat(dir, name, 0);
}

enum class Kind : unsigned char { File, Folder };

// Removes what matches directly in `folder`, reached from `base` without following links below
// it (see open_folder).
template <typename Match>
void remove_matching(const stdfs::path& base, const stdfs::path& folder, Kind kind,
                     std::chrono::seconds min_age, Match match) {
    const int fd = open_folder(base, folder);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (match(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
    for (const std::string& name : names) {
        if (kind == Kind::File) {
            remove_unlocked_file(fd, name.c_str(), min_age);
            continue;
        }
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // The staging folders lie in the data folder itself, which is taken as it is.
        const stdfs::directory_entry entry(folder / name);
        if (!old_enough(entry, min_age)) continue;
        std::error_code e;
        stdfs::remove_all(entry.path(), e);
    }
    ::closedir(listing); // closes fd
}

} // namespace

void remove_stale_ffmpeg_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.data_dir, paths.data_dir, Kind::File, kPartialMinAge, [](std::string_view n) {
        return is_partial_download_name(n) && n.starts_with(".ffmpeg-release-essentials-");
    });
    remove_matching(paths.data_dir, paths.data_dir, Kind::File, kLeftoverMinAge, [](std::string_view n) {
        return has_uuid_form(n, "ffmpeg-release-essentials-", ".zip");
    });
    remove_matching(paths.data_dir, paths.data_dir, Kind::Folder, kLeftoverMinAge,
                    [](std::string_view n) { return has_uuid_form(n, "ffmpeg-install-", ""); });
    remove_matching(paths.data_dir, paths.bin_dir / "ffmpeg", Kind::File, kPartialMinAge,
                    is_partial_download_name);
}

void remove_stale_renderer_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.data_dir, paths.bin_dir, Kind::File, kPartialMinAge, is_partial_download_name);
    if (const int fd = open_folder(paths.data_dir, paths.bin_dir); fd >= 0) {
        ::close(fd);
        fs::remove_stale_temporaries(paths.bin_dir);
    }
}

void remove_stale_installer_leftovers(const ProjectPaths& paths) {
    remove_matching(paths.data_dir, paths.data_dir / "updates", Kind::File, kLeftoverMinAge,
                    [](std::string_view n) { return n.size() > 9 && n.ends_with(".download"); });
}

void remove_stale_install_leftovers(const ProjectPaths& paths) {
    remove_stale_ffmpeg_leftovers(paths);
    remove_stale_renderer_leftovers(paths);
    remove_stale_installer_leftovers(paths);
}

} // namespace pylo
