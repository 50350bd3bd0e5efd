/*
 * Downloads the FFmpeg archive, checks it against its published SHA-256 and puts the two tools
 * into the managed folder. The digest is fetched first, then the archive; the tools are unpacked
 * into a staging folder and only then moved over the installed ones. One process-wide coroutine
 * lock covers the whole sequence, and the inner install routine relies on its caller to hold it.
 * The ensure step first decides which build the renderer needs, and downloads only for the Windows
 * build when a probe of either tool fails.
 */
#include "tools/ffmpeg_install.h"

#include "records/app_config.h"
#include "state/config_store.h"
#include "tools/render_platform.h"

#include "platform/download.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/runtime_records.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/install_leftovers.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "state/snapshot.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/ffmpeg_probe.h"

#include <fmt/format.h>
#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo {

namespace ffmpeg_detail {

namespace stdfs = std::filesystem;

// A function-local static gives every caller the same lock, created on first use. It is awaited,
// so a waiting install does not block its thread.
AsyncMutex& ffmpeg_install_lock() {
    static AsyncMutex lock;
    return lock;
}

// The length is part of the test: a SHA-256 digest has 32 bytes, hence 64 hex digits.
bool is_hex_lower(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whether the code point of UTF-8 `cp` is white space.
bool is_white_space(std::string_view cp) {
    return text::trim(cp).empty();
}

// Words the failures in terms of FFmpeg. A kind without a text of its own leaves the switch and
// gets the general description.
AppError describe_archive_problem(const DownloadProblem& p) {
    switch (p.kind) {
    case DownloadProblem::Kind::AnnouncedTooLarge:
        return AppError::binary(
            fmt::format("FFmpeg archive is larger than the {} byte safety limit", kFfmpegArchiveLimit));
    case DownloadProblem::Kind::ExceededLimit:
        return AppError::binary(
            fmt::format("FFmpeg archive exceeded the {} byte safety limit", kFfmpegArchiveLimit));
    case DownloadProblem::Kind::Empty:
        return AppError::binary("FFmpeg archive download was empty");
    case DownloadProblem::Kind::DigestMismatch:
        return AppError::binary("FFmpeg archive checksum mismatch");
    case DownloadProblem::Kind::SizeMismatch:
        break; // no expected size is set
    }
    return describe_download_problem(p);
}

// Writes all of `bytes` to `fd`.
Status write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // A write may take only part of the data: if 40000 of 65536 bytes go out, the next round
        // offers the remaining 25536 from the advanced pointer. An interrupted call wrote nothing
        // and is repeated unchanged.
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fs::io_error_errno(errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return ok();
}

// Copies `from` to a hidden sibling of `to`, gives it mode 0755 and renames it over `to`.
Status install_file(const stdfs::path& from, const stdfs::path& to) {
    PYLO_TRY_ASSIGN(auto bytes, fs::read_file(from));
    // The copy must be in the target's own folder, because rename replaces a file in one step only
    // within one file system. The random name and O_EXCL keep two installs from sharing a copy.
    const stdfs::path temp =
        to.parent_path() / fmt::format(".{}.{}.part", to.filename().string(), text::new_uuid_v4());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return fs::io_error_errno(errno);
    // The clean-up of interrupted installs (of this or another process) leaves a locked copy
    // alone, as it does a partial download. The lock is held on a descriptor of its own that only
    // reads, so that it lasts until the rename without keeping the program open for writing
    // (starting it then would fail with "Text file busy").
    const int lock = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0) (void)::flock(lock, LOCK_EX | LOCK_NB);
    Status written = write_all(fd, bytes.data(), bytes.size());
    // fchmod is needed because the umask cuts the mode given to open: with 077, 0755 becomes 0700.
    // fsync comes before the rename so that the final name does not go to a file whose data has
    // not reached the disk.
    if (written.ok() && (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0)) written = fs::io_error_errno(errno);
    if (::close(fd) != 0 && written.ok()) written = fs::io_error_errno(errno);
    if (written.ok() && ::rename(temp.c_str(), to.c_str()) != 0) written = fs::io_error_errno(errno);
    // After any failure, a failed rename included, the copy is removed and the installed tool
    // stays as it was.
    if (!written.ok()) ::unlink(temp.c_str());
    if (lock >= 0) ::close(lock);
    return written;
}

// zip_discard frees the archive without writing anything back, which suits one that is only read.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Takes a file or a whole folder, and a missing path is no error. Failures are dropped so that
// clean-up cannot replace the result of the install.
void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove_all(p, ec);
}

// The caller must hold ffmpeg_install_lock(). Without it, two installs could replace the same
// tools at once, and the clean-up of leftovers could run during another install.
boost::asio::awaitable<Result<FfmpegInstall>> install_unlocked(AppHandle& app) {
    ManagedState& state = app.state();
    const ProjectPaths& paths = state.paths;
    const HttpClient& client = *state.http_client;
    const std::string archive_url = state.endpoints.ffmpeg_archive_url;
    co_await run_blocking([&paths] { remove_stale_ffmpeg_leftovers(paths); });

    // A checksum file is one line; the cap only keeps a wrong answer from filling memory.
    auto checksum_request = HttpRequest::get(archive_url + ".sha256").with_max_body_bytes(1 << 20);
    PYLO_CO_TRY_ASSIGN(auto checksum_reply, co_await client.async_send(std::move(checksum_request)));
    PYLO_CO_TRY(check_status(checksum_reply));
    // The digest is parsed before the large download starts, so a reply without a usable hash ends
    // the install early.
    PYLO_CO_TRY_ASSIGN(auto expected, parse_ffmpeg_sha256(text::to_valid_utf8(checksum_reply.body)));

    const stdfs::path archive =
        paths.data_dir / fmt::format("ffmpeg-release-essentials-{}.zip", text::new_uuid_v4());
    const stdfs::path staging = paths.data_dir / fmt::format("ffmpeg-install-{}", text::new_uuid_v4());
    const stdfs::path target = managed_tools_dir(paths);

    DownloadSpec spec;
    spec.request = HttpRequest::get(archive_url);
    spec.target = archive;
    spec.expected_sha256 = expected;
    spec.max_bytes = kFfmpegArchiveLimit;
    spec.refuse_empty = true;
    spec.mode = 0600;
    spec.describe = describe_archive_problem;
    PYLO_CO_TRY_ASSIGN(auto downloaded, co_await download_verified(client, std::move(spec)));

    // The lambda may capture locals by reference because the coroutine stays suspended, with its
    // frame alive, until the work is done.
    Status installed =
        co_await run_blocking([&] { return install_ffmpeg_from_zip(archive, staging, target); });
    // The result is held back until the archive and the staging folder are gone; returning a
    // failure straight away would leave both behind.
    co_await run_blocking([&] {
        remove_quietly(archive);
        remove_quietly(staging);
    });
    PYLO_CO_TRY(installed);
    push_log(app, fmt::format("FFmpeg and FFprobe installed at {} ({:.2f} MiB)", display_path(target),
                              static_cast<double>(downloaded.size) / 1048576.0));
    co_return FfmpegInstall{target, downloaded.size};
}

} // namespace ffmpeg_detail

using namespace ffmpeg_detail;

// Splits the text at white space, '*' and '=' and returns the first piece that is a digest, in
// lower case. Both "<64 digits> *name.zip" and "SHA256(name.zip)= <64 digits>" work, since the
// other pieces fail the digest test.
Result<std::string> parse_ffmpeg_sha256(std::string_view text) {
    std::string piece;
    auto take = [&piece]() -> std::optional<std::string> {
        std::string candidate = text::to_lower_ascii(text::trim(piece));
        piece.clear();
        if (is_hex_lower(candidate)) return candidate;
        return std::nullopt;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = text::utf8_sequence_length(text.substr(i));
        // A byte that starts no valid sequence is taken alone, so the loop always moves forward.
        if (n == 0) n = 1;
        const std::string_view cp = text.substr(i, n);
        i += n;
        if (cp == "*" || cp == "=" || is_white_space(cp)) {
            if (auto found = take()) return *found;
        } else {
            piece.append(cp);
        }
    }
    // The text may end right after the digest, with no separator to close the last piece.
    if (auto found = take()) return *found;
    return AppError::binary("FFmpeg SHA-256 manifest did not contain a valid hash");
}

Status extract_zip_tool(zip_t* archive, std::string_view exe_name, const stdfs::path& destination) {
    const std::string wanted = text::to_lower_ascii(exe_name);
    // An entry matches as the bare name or inside a "bin" folder below another:
    // "build/bin/ffmpeg.exe" matches, "build/doc/ffmpeg.exe" does not. Case and backslashes are
    // evened out first, and the first match decides the result.
    const std::string suffix = "/bin/" + wanted;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0)
            return AppError::zip(zip_strerror(archive));
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            return AppError::zip("entry header is incomplete");
        std::string name = st.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        name = text::to_lower_ascii(name);
        if (!(name == wanted || text::ends_with(name, suffix))) continue;

        if (st.size < 1 || st.size > kFfmpegToolLimit)
            return AppError::binary(fmt::format("{} in FFmpeg archive has an invalid size", exe_name));
        std::unique_ptr<zip_file_t, ZipFileCloser> entry(
            zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
        if (!entry) return AppError::io(zip_strerror(archive));
        // The output path comes from the caller, never from the entry's name, so a name containing
        // ".." cannot change where the data goes.
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        if (fd < 0) return fs::io_error_errno(errno);
        std::unique_ptr<char[]> buf(new char[1 << 16]);
        std::uint64_t copied = 0;
        Status status = ok();
        // Reading may go one byte past the limit. The declared size is at most the limit, so an
        // entry that unpacks to more ends with copied at limit + 1 and fails the comparison below
        // instead of passing as a cut-off file.
        while (copied < kFfmpegToolLimit + 1) {
            const zip_uint64_t want = std::min<std::uint64_t>(1 << 16, kFfmpegToolLimit + 1 - copied);
            const zip_int64_t got = zip_fread(entry.get(), buf.get(), want);
            if (got < 0) {
                status = AppError::io(zip_file_strerror(entry.get()));
                break;
            }
            if (got == 0) break;
            status = write_all(fd, buf.get(), static_cast<std::size_t>(got));
            if (!status.ok()) break;
            copied += static_cast<std::uint64_t>(got);
        }
        // The descriptor is closed before any error is returned, and a close failure counts only
        // if nothing failed earlier.
        if (::close(fd) != 0 && status.ok()) status = fs::io_error_errno(errno);
        PYLO_TRY(status);
        if (copied != st.size)
            return AppError::binary(
                fmt::format("{} in FFmpeg archive could not be extracted completely", exe_name));
        return ok();
    }
    return AppError::binary(fmt::format("{} was not found in the FFmpeg archive", exe_name));
}

Status install_ffmpeg_from_zip(const stdfs::path& archive, const stdfs::path& staging,
                               const stdfs::path& target) {
    PYLO_TRY(fs::create_dir_all(staging));
    {
        // Opening the file once beforehand reports a missing or unreadable archive as a plain
        // system error rather than a zip error.
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fs::io_error_errno(errno);
        ::close(fd);
    }
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        // The text is copied before zip_error_fini, which may free the memory it points to.
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        return AppError::zip(std::move(message));
    }
    const std::string names[] = {tool_exe_name("ffmpeg"), tool_exe_name("ffprobe")};
    // Both tools are unpacked before the target is touched, so an archive that lacks ffprobe
    // leaves the installed ffmpeg alone.
    for (const auto& name : names)
        PYLO_TRY(extract_zip_tool(zip.get(), name, staging / name));
    PYLO_TRY(fs::create_dir_all(target));
    for (const auto& name : names)
        PYLO_TRY(install_file(staging / name, target / name));
    return ok();
}

boost::asio::awaitable<Result<FfmpegInstall>> download_and_install_ffmpeg(AppHandle& app) {
    // The guard lives in the coroutine frame, so the lock is held until the inner install has
    // finished.
    auto guard = co_await ffmpeg_install_lock().lock();
    co_return co_await install_unlocked(app);
}

BenchmarkProgress ffmpeg_download_progress() {
    return BenchmarkProgress{"download", 25.0, "Downloading FFmpeg and FFprobe"};
}

boost::asio::awaitable<Status> ensure_ffmpeg_tools(AppHandle& app) {
    ManagedState& state = app.state();
    const ProjectPaths& paths = state.paths;
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&state] { return load_config(state); }));
    // The configured renderer decides the build, so the settings must be loaded first.
    const FfmpegBuild build = ffmpeg_build_for(co_await run_blocking(
        [&] { return renderer_platform_for_setting(paths, config.renderer_override_path); }));
    if (build == FfmpegBuild::System) {
        // A native renderer uses the system's tools; the Windows archive is of no use to it.
        const ToolProbe ffmpeg = co_await probe_tool_version(app, "ffmpeg", build);
        const ToolProbe ffprobe = co_await probe_tool_version(app, "ffprobe", build);
        if (ffmpeg.ok && ffprobe.ok) co_return ok();
        co_return AppError::process(
            co_await run_blocking([&] { return ffmpeg_tools_note(paths, build, ffmpeg, ffprobe); }));
    }
    auto guard = co_await ffmpeg_install_lock().lock();
    // Probed only once the lock is held: a caller that waited for another install finds its tools
    // here and does not download them again.
    const ToolProbe ffmpeg = co_await probe_tool_version(app, "ffmpeg", build);
    const ToolProbe ffprobe = co_await probe_tool_version(app, "ffprobe", build);
    if (ffmpeg.ok && ffprobe.ok) co_return ok();
    co_await run_blocking([&app] {
        set_benchmark_progress(app, ffmpeg_download_progress());
        push_log(app, "Downloading FFmpeg and FFprobe");
    });
    PYLO_CO_TRY(co_await install_unlocked(app));
    // A finished install is not yet success: both tools must also pass the probe, or the caller
    // gets an error made from the new results.
    const ToolProbe ffmpeg_after = co_await probe_tool_version(app, "ffmpeg", build);
    const ToolProbe ffprobe_after = co_await probe_tool_version(app, "ffprobe", build);
    if (ffmpeg_after.ok && ffprobe_after.ok) {
        // Sends a fresh snapshot so that the interface learns of the new tools; the paths that
        // install nothing send none.
        co_await run_blocking([&app] { emit_app_state(app); });
        co_return ok();
    }
    co_return AppError::process(
        co_await run_blocking([&] { return ffmpeg_tools_note(paths, build, ffmpeg_after, ffprobe_after); }));
}

} // namespace pylo
