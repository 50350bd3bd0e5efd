#include "support/wine_support.h"

#include "platform/windows_programs.h"

#include <zip.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace pylo::testing {

namespace fs = std::filesystem;

fs::path wine_stand_in(const std::string& name) { return fs::path(PYLO_WINE_STAND_INS) / name; }

std::string wine_missing() {
    if (!platform::find_wine()) return "wine is not on PATH: install the Debian packages wine and wine64";
    for (const char* name : {"stand_in_renderer.exe", "stand_in_ffmpeg.exe"}) {
        std::error_code ec;
        // With an error code, a path that cannot be looked at counts as missing instead of
        // throwing.
        if (!fs::is_regular_file(wine_stand_in(name), ec))
            return std::string(name) +
                   " was not built: install the Debian packages gcc-mingw-w64-x86-64-win32 and ffmpeg, then "
                   "configure again";
    }
    return {};
}

fs::path shared_wine_prefix() { return PYLO_TEST_WINE_PREFIX; }

WinePrefixTurn::WinePrefixTurn() {
    const fs::path lock = shared_wine_prefix().string() + ".lock";
    fs::create_directories(lock.parent_path());
    // The lock lasts until the last copy of this descriptor is closed. O_CLOEXEC keeps programs
    // started by the test from inheriting one and holding the lock after the test has ended.
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock blocks here until the current holder lets go.
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock.string());
}

WinePrefixTurn::~WinePrefixTurn() {
    if (fd_ >= 0) ::close(fd_); // releases the lock
}

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_zombie(const fs::path& proc) {
    const std::string stat = read_all(proc / "stat");
    // The state letter follows the command name, which stands in parentheses and may hold a ')'
    // itself. In "12 (a) b) Z 1" the last ')' is the right one, and the letter is two places after
    // it.
    const auto close = stat.rfind(')');
    // A process that ended in the meantime leaves an empty text here and is treated like a zombie.
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

template <typename Match>
std::vector<int> processes_where(Match match) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        // The test's own command line or environment could match as well.
        if (pid == ::getpid()) continue;
        if (match(entry.path()) && !is_zombie(entry.path())) out.push_back(pid);
    }
    return out;
}

} // namespace

std::vector<int> processes_mentioning(const std::string& marker) {
    return processes_where([&](const fs::path& proc) {
        std::string cmdline = read_all(proc / "cmdline");
        // Arguments are separated by zero bytes in /proc; as spaces they let a marker span several
        // arguments.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        return cmdline.find(marker) != std::string::npos;
    });
}

std::vector<int> wine_processes_for(const fs::path& prefix) {
    const std::string wanted = "WINEPREFIX=" + prefix.string();
    return processes_where([&](const fs::path& proc) {
        const std::string env = read_all(proc / "environ");
        std::size_t start = 0;
        while (start < env.size()) {
            std::size_t end = env.find('\0', start);
            if (end == std::string::npos) end = env.size();
            // The whole entry is compared, so a search for the prefix /tmp/a does not match a
            // process that uses /tmp/ab.
            if (env.compare(start, end - start, wanted) == 0) return true;
            start = end + 1;
        }
        return false;
    });
}

std::string windows_ffmpeg_archive() {
    char name[] = "/tmp/pylo-ffmpeg-archive-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    int err = 0;
    // mkstemp has already created the file empty, so libzip is told to disregard what is in it.
    zip_t* archive = zip_open(name, ZIP_TRUNCATE, &err);
    if (!archive) throw std::runtime_error("zip_open failed");
    // The sources only point into this string, and libzip reads it when zip_close writes the
    // archive, so it must live until then.
    const std::string tool = read_all(wine_stand_in("stand_in_ffmpeg.exe"));
    for (const char* entry : {"ffmpeg-7.1-essentials_build/bin/ffmpeg.exe", "ffmpeg-7.1-essentials_build/bin/ffprobe.exe"}) {
        zip_source_t* source = zip_source_buffer(archive, tool.data(), tool.size(), 0);
        if (!source || zip_file_add(archive, entry, source, ZIP_FL_OVERWRITE) < 0)
            throw std::runtime_error("zip_file_add failed");
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::string bytes = read_all(name);
    ::unlink(name);
    return bytes;
}

} // namespace pylo::testing
