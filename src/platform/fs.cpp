#include "platform/fs.h"

#include "platform/runtime.h"

#include "records/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pylo::fs {

namespace {
long long g_fail_after = -1;

// Closes a descriptor on scope exit.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

void inject_write_failure_after(long long bytes) { g_fail_after = bytes; }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

AppError io_error_errno(int err) { return AppError::io(os_error_text(err)).with_os_error(err); }

AppError io_error(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return io_error_errno(ec.value());
    return AppError::io(ec.message());
}

OutputFile::~OutputFile() {
    (void)close();
}

int OutputFile::open(const std::filesystem::path& path, unsigned mode) {
    (void)close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    return fd_ < 0 ? errno : 0;
}

int OutputFile::write(std::string_view bytes) {
    if (fd_ < 0) return EBADF;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int OutputFile::close() {
    if (fd_ < 0) return 0;
    // The descriptor is gone whatever close() says (Linux), so it is never closed twice.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return io_error_errno(errno);
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(f.fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error_errno(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode) {
    // Not blocking on the open: a FIFO would wait there for a writer before it could be refused.
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (in.fd < 0) return io_error_errno(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return io_error_errno(errno);
    if (!S_ISREG(st.st_mode)) return io_error_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Opened without cutting it, so that a destination naming the source by another spelling
    // (a "./", a doubled "/", a linked folder) is refused before it is cut to nothing.
    Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode))};
    if (out.fd < 0) return io_error_errno(errno);
    struct stat out_st {};
    if (::fstat(out.fd, &out_st) != 0) return io_error_errno(errno);
    if (out_st.st_dev == st.st_dev && out_st.st_ino == st.st_ino) return io_error_errno(EEXIST);
    if (S_ISREG(out_st.st_mode) && ::ftruncate(out.fd, 0) != 0) return io_error_errno(errno);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error_errno(errno);
        if (n == 0) break;
        for (std::string_view rest(buffer.data(), static_cast<std::size_t>(n)); !rest.empty();) {
            const ssize_t w = ::write(out.fd, rest.data(), rest.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return io_error_errno(errno);
            if (w == 0) return io_error_errno(EIO);
            rest.remove_prefix(static_cast<std::size_t>(w));
        }
    }
    if (::close(std::exchange(out.fd, -1)) != 0) return io_error_errno(errno);
    return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return io_error_errno(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return io_error_errno(errno);
    if (S_ISDIR(st.st_mode)) return io_error_errno(EISDIR);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_errno(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {
Status write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t chunk = bytes.size() - done;
        if (g_fail_after >= 0) {
            if (static_cast<long long>(done) >= g_fail_after) return io_error_errno(ENOSPC);
            chunk = std::min<std::size_t>(chunk, static_cast<std::size_t>(g_fail_after - static_cast<long long>(done)));
        }
        ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (g_fail_after >= 0 && static_cast<long long>(done) >= g_fail_after && !bytes.empty())
        return io_error_errno(ENOSPC);
    return ok();
}
} // namespace

namespace {
// The file a chain of symbolic links ends at (the path itself when it is no link), so that a
// kept file that the user linked elsewhere is replaced there and stays a link. Relative link
// targets count from the link's folder. Gives up after 40 links, as the system does.
Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)) || ec) return current;
        std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) return io_error(ec);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return io_error_errno(ELOOP);
}
} // namespace

Status write_file_atomic(const std::filesystem::path& link_or_file, std::string_view bytes, unsigned mode,
                         Durability durability) {
    expect_off_io_thread("fs::write_file_atomic");
    PYLO_TRY_ASSIGN(const std::filesystem::path path, link_target(link_or_file));
    const std::filesystem::path tmp = temporary_sibling(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return io_error_errno(errno);
    Fd guard{fd};
    auto fail = [&](AppError e) -> Status {
        ::unlink(tmp.c_str());
        return e;
    };
    if (::fchmod(fd, mode) != 0) return fail(io_error_errno(errno));
    if (Status s = write_all(fd, bytes); !s) return fail(std::move(s).error());
    if (durability == Durability::Synced && ::fsync(fd) != 0) return fail(io_error_errno(errno));
    guard.fd = -1;
    if (::close(fd) != 0) return fail(io_error_errno(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error_errno(errno));
    if (durability == Durability::Synced) {
        // Make the rename itself durable.
        Fd dir{::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dir.fd >= 0) ::fsync(dir.fd);
    }
    return ok();
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    return path.parent_path() / fmt::format(".{}.pylo-{}.tmp", path.filename().string(), text::new_uuid_v4());
}

bool is_writer_temporary_name(std::string_view name) {
    constexpr std::size_t kUuid = 36;
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix) || name.size() < kUuid + kSuffix.size() + 2) return false;
    std::string_view rest = name.substr(0, name.size() - kSuffix.size());
    if (!text::is_uuid(rest.substr(rest.size() - kUuid))) return false;
    rest.remove_suffix(kUuid);
    if (rest.ends_with(".pylo-"))
        return name.front() == '.' && rest.size() > std::string_view(".pylo-").size() + 1;
    return rest.size() > 1 && rest.back() == '.';
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
    expect_off_io_thread("fs::remove_stale_temporaries");
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (!is_writer_temporary_name(p.filename().native())) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto changed = it->last_write_time(entry_ec);
        if (entry_ec || now - changed < min_age) continue;
        std::filesystem::remove(p, entry_ec);
    }
}

Status append_lines(const std::filesystem::path& path, std::span<const std::string> entries) {
    expect_off_io_thread("fs::append_lines");
    // O_NONBLOCK: opening a FIFO (or a device) must not wait for its other end; such a file is
    // then refused below. O_NOFOLLOW: a link in the file's place is not followed.
    Fd f{::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)};
    if (f.fd < 0) return io_error_errno(errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return io_error_errno(errno);
    if (!S_ISREG(st.st_mode)) return io_error_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    std::string text;
    // A file that does not end in a line feed was cut by an earlier write (this program's, when
    // even cutting back failed, or another's): the new lines start on a line of their own.
    char last = '\n';
    if (st.st_size > 0 && ::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
    const std::size_t lead = text.size();
    std::vector<std::size_t> ends; // where each entry ends in `text`
    ends.reserve(entries.size());
    for (const std::string& entry : entries) {
        text += entry;
        text += '\n';
        ends.push_back(text.size());
    }

    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0) return ok();
    if (done > 0) {
        // Cut back to the last entry written whole. With O_APPEND the offset is where this
        // write ended, so another writer's earlier appends stay.
        std::size_t keep = lead;
        for (std::size_t end : ends)
            if (end <= done) keep = end;
        const off_t at = ::lseek(f.fd, 0, SEEK_CUR);
        if (at >= static_cast<off_t>(done) && keep < done)
            (void)::ftruncate(f.fd, at - static_cast<off_t>(done - keep));
    }
    return io_error_errno(err);
}

Status create_dir_all(const std::filesystem::path& path, unsigned mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return ok();
    // Parents first, then each missing folder with mkdir(2) and the mode asked for. EEXIST is
    // fine when what exists is a folder (someone else created it just now).
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (part.empty() || part == current.root_path() || part == current.root_name()) continue;
        if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) == 0) continue;
        const int err = errno;
        if (err != EEXIST) return io_error_errno(err);
    }
    if (!std::filesystem::is_directory(path, ec)) return io_error_errno(ENOTDIR);
    return ok();
}

void make_private_dir(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 0077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

} // namespace pylo::fs
