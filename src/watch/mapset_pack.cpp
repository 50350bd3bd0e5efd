/*
 * Turns the folder of a replay's beatmap into a temporary ZIP archive and clears out leftovers of
 * such archives. Packing resolves the folder and checks it against Songs, collects its regular
 * files, registers each as an entry, and lets zip_close write the result. Containment is judged by
 * comparing path components, which is only meaningful because the paths are made canonical first.
 * Two scope guards undo an unfinished archive on each early return, and the caller owns the file
 * once its path is returned.
 */
#include "watch/mapset_pack.h"

#include "osu/osu_stable.h"
#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// The date field of a DOS time stamp for 1980-01-01 (year 0 since 1980, month 1, day 1); the
// time field 0 is 00:00:00. Set directly so that the time zone cannot shift it.
constexpr zip_uint16_t kDosDate1980 = (0u << 9) | (1u << 5) | 1u;
// zlib's default level. libzip's own default for Deflate is the slowest, maximum level.
constexpr zip_uint32_t kDeflateDefaultLevel = 6;

// Removes the archive on scope exit unless released: no failure path leaves a partial file.
struct ArchiveGuard {
    stdfs::path path;
    bool armed = true;
    ~ArchiveGuard() {
        if (!armed) return;
        std::error_code ec;
        stdfs::remove(path, ec);
    }
};

// Owns an open archive; discards it (writing nothing) unless it was closed.
struct ZipHandle {
    zip_t* za = nullptr;
    ~ZipHandle() {
        if (za) zip_discard(za);
    }
};

// Reads the message out of the open archive, so it has to be called before za is closed or
// discarded.
AppError zip_error_of(zip_t* za) {
    return AppError::zip(zip_strerror(za));
}

// Walks the tree with an explicit stack instead of recursion. mapset_dir must already be
// canonical, because each entry's canonical path is compared with it.
Result<std::vector<stdfs::path>> collect_mapset_files(const stdfs::path& mapset_dir) {
    std::vector<stdfs::path> files;
    std::vector<stdfs::path> stack{mapset_dir};
    while (!stack.empty()) {
        const stdfs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) return fs::io_error(ec);
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            if (ec) return fs::io_error(ec);
            const stdfs::path entry = it->path();
            // symlink_status looks at the entry itself, not at its target. Following links could
            // bring in foreign files or send the walk round in a loop.
            const stdfs::file_status status = stdfs::symlink_status(entry, ec);
            if (ec) return fs::io_error(ec);
            if (stdfs::is_symlink(status)) continue;
            stdfs::path canonical = stdfs::canonical(entry, ec);
            // An entry that no longer resolves, for example one deleted during the walk, is
            // skipped and does not fail the packing.
            if (ec) continue;
            if (!path_is_within(mapset_dir, canonical)) continue;
            if (stdfs::is_directory(status)) {
                stack.push_back(std::move(canonical));
                continue;
            }
            // FIFOs, sockets and devices are not beatmap content, and reading a FIFO would block
            // the scan loop for good.
            if (!stdfs::is_regular_file(status)) continue;
            files.push_back(std::move(canonical));
            // Checked after the push: 4096 files pass, the 4097th fails.
            if (files.size() > kMaxMapsetFiles)
                return AppError::process(fmt::format("local mapset has more than {} files", kMaxMapsetFiles));
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if
        // finished; without this check a partly read folder would pass for a complete one.
        if (ec) return fs::io_error(ec);
    }
    // Directory order is unspecified; sorting makes the entry order repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// Fails with the system's error when the file cannot be opened for reading; the ZIP writer opens
// it again when it streams the content.
Status check_readable(const stdfs::path& file) {
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since it was
    // collected.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fs::io_error_errno(errno);
    ::close(fd);
    return ok();
}

} // namespace

stdfs::path local_mapset_dir(const ProjectPaths& paths) {
    return paths.data_dir / kLocalMapsetDirName;
}

// Compares whole components, so /Songs/12 does not contain /Songs/123. Equal paths count as
// within, and neither links nor ".." are resolved.
bool path_is_within(const stdfs::path& outer, const stdfs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // A trailing separator shows as an empty last component; it names the folder itself.
        if (o->empty() && std::next(o) == outer.end()) break;
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

std::string sanitize_mapset_name(std::string_view text) {
    std::string out;
    std::size_t taken = 0;
    std::size_t i = 0;
    // The limit counts characters, and each one adds exactly one byte to out, so the name has at
    // most 96 bytes. A two-byte "é" becomes a single "_".
    while (i < text.size() && taken < 96) {
        std::size_t n = text::utf8_sequence_length(text.substr(i));
        if (n == 0) n = 1; // a stray byte counts as one character
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                     (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_');
        out.push_back(keep ? static_cast<char>(c) : '_');
        i += n;
        ++taken;
    }
    const auto trimmed_char = [](char c) { return c == ' ' || c == '.' || c == '_' || c == '-'; };
    std::size_t first = 0;
    std::size_t last = out.size();
    while (first < last && trimmed_char(out[first]))
        ++first;
    while (last > first && trimmed_char(out[last - 1]))
        --last;
    if (first == last) return "mapset";
    return out.substr(first, last - first);
}

Result<std::string> validate_mapset_relative_path(const stdfs::path& mapset_dir, const stdfs::path& file) {
    if (!path_is_within(mapset_dir, file))
        return AppError::process("local mapset file escaped the selected mapset directory");
    auto it = file.begin();
    // Skips the folder's own components: for /s/12 and /s/12/a/b.osu, `it` ends at "a". The
    // containment check above guarantees that file has enough components to step over.
    for (auto o = mapset_dir.begin(); o != mapset_dir.end(); ++o) {
        if (o->empty() && std::next(o) == mapset_dir.end()) break;
        ++it;
    }
    std::vector<std::string> kept;
    for (; it != file.end(); ++it) {
        const stdfs::path& component = *it;
        const std::string& native = component.native();
        if (native.empty() || native == "." || native == ".." || component.has_root_directory() ||
            component.has_root_name())
            return AppError::process("local mapset contains an invalid relative path");
        // The checks below run on the display text, since that is what goes into the archive. A
        // backslash is legal in a POSIX file name, but some unpackers treat it as a separator.
        std::string name = path_display_text(component);
        if (text::is_blank(name) || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            return AppError::process("local mapset contains an invalid file name");
        kept.push_back(std::move(name));
    }
    // Happens when file is the mapset folder itself, which the containment check lets through.
    if (kept.empty()) return AppError::process("local mapset file has an empty relative path");
    std::string joined;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) joined.push_back('/');
        joined += kept[k];
    }
    return joined;
}

Result<stdfs::path> package_local_mapset_osz(const ProjectPaths& paths, const BeatmapInfo& beatmap,
                                             const stdfs::path& songs_dir) {
    expect_off_io_thread("package_local_mapset_osz");
    const stdfs::path parent = beatmap.osu_path.parent_path();
    if (parent.empty()) return AppError::process("resolved beatmap path has no parent mapset directory");
    std::error_code ec;
    // Resolving links before the Songs check makes it judge where the folder really lies, not
    // where its path appears to lie.
    const stdfs::path mapset_dir = stdfs::canonical(parent, ec);
    if (ec) return fs::io_error(ec);
    if (!stdfs::is_directory(mapset_dir, ec))
        return AppError::process("resolved mapset directory is not available");

    // The folder goes to the service whole: it must be one beatmap set below Songs, never Songs
    // itself or anything a stale cache entry points to elsewhere.
    const stdfs::path songs = stdfs::canonical(songs_dir, ec);
    // Equality needs its own test because path_is_within accepts equal paths. A Songs folder that
    // cannot be resolved is refused as well.
    if (ec || mapset_dir == songs || !path_is_within(songs, mapset_dir))
        return AppError::process("resolved mapset directory is outside the Songs folder");

    const stdfs::path temp_dir = local_mapset_dir(paths);
    stdfs::create_directories(temp_dir, ec);
    if (ec) return fs::io_error(ec);
    const stdfs::path archive =
        temp_dir / fmt::format("{}-{}.osz", sanitize_mapset_name(beatmap.md5), text::new_uuid_v4());

    PYLO_TRY_ASSIGN(std::vector<stdfs::path> files, collect_mapset_files(mapset_dir));

    const stdfs::path osu_file = stdfs::canonical(beatmap.osu_path, ec);
    if (ec) return fs::io_error(ec);
    // Both sides are canonical, so a plain comparison is enough. It fails when, for example, the
    // beatmap is a link to a file outside the folder, which the walk leaves out.
    if (std::find(files.begin(), files.end(), osu_file) == files.end())
        return AppError::process("local mapset folder does not contain the replay beatmap file");

    // Declared before zip so that it is destroyed after it: the open archive is discarded first,
    // then the file is removed.
    ArchiveGuard guard{archive};
    ZipHandle zip;
    int open_error = 0;
    zip.za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (!zip.za) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        AppError failure = AppError::zip(zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }

    std::uint64_t total = 0;
    for (const stdfs::path& file : files) {
        const std::uintmax_t size = stdfs::file_size(file, ec);
        if (ec) return fs::io_error(ec);
        // Saturates instead of wrapping, so that a huge reported size cannot bring the total back
        // under the limit. Exactly 512 MiB still passes.
        total = size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
        if (total > kMaxMapsetContentBytes)
            return AppError::process(fmt::format("local mapset exceeds {} MiB upload safety limit",
                                                 kMaxMapsetContentBytes / (1024 * 1024)));
        PYLO_TRY_ASSIGN(std::string name, validate_mapset_relative_path(mapset_dir, file));
        PYLO_TRY(check_readable(file));
        zip_source_t* source = zip_source_file(zip.za, file.c_str(), 0, 0);
        if (!source) return zip_error_of(zip.za);
        const zip_int64_t index = zip_file_add(zip.za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes ownership of the source only on success; after a failure it must
            // be freed here.
            zip_source_free(source);
            return zip_error_of(zip.za);
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // A fixed date keeps the files' modification times out of the archive.
        if (zip_set_file_compression(zip.za, entry, ZIP_CM_DEFLATE, kDeflateDefaultLevel) != 0 ||
            zip_file_set_dostime(zip.za, entry, 0, kDosDate1980, 0) != 0)
            return zip_error_of(zip.za);
    }
    // The contents are read and compressed here, piece by piece, straight from the files.
    if (zip_close(zip.za) != 0) return zip_error_of(zip.za);
    // A successful zip_close has freed the handle, so the guard must not discard it again. After a
    // failed close it is still open and the guard does discard it.
    zip.za = nullptr;

    // Measured only now because libzip writes the archive on close. The guard is still armed, so
    // an oversized file is removed.
    const std::uintmax_t archive_size = stdfs::file_size(archive, ec);
    if (ec) return fs::io_error(ec);
    if (archive_size > kMaxMapsetArchiveBytes)
        return AppError::process(fmt::format("local mapset archive exceeds {} MiB upload safety limit",
                                             kMaxMapsetArchiveBytes / (1024 * 1024)));
    // From here on the caller has to delete the file.
    guard.armed = false;
    return archive;
}

Result<stdfs::path> package_local_mapset_osz(AppHandle& app, const BeatmapInfo& beatmap,
                                             const stdfs::path& songs_dir) {
    return package_local_mapset_osz(app.state().paths, beatmap, songs_dir);
}

// Goes by name and file type alone and cannot tell a leftover from an archive still waiting to be
// sent, so it must not run while one is in use.
void remove_stale_mapset_archives(const ProjectPaths& paths) {
    expect_off_io_thread("remove_stale_mapset_archives");
    std::error_code ec;
    stdfs::directory_iterator it(local_mapset_dir(paths), ec);
    // A missing folder also ends here: there is nothing to remove.
    if (ec) return;
    // Collected first and removed afterwards, since it is unspecified whether a running directory
    // iterator notices deletions.
    std::vector<stdfs::path> stale;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // The second test catches names such as "a.osz.x1", which do not end in ".osz".
        const bool archive = text::ends_with(name, ".osz") || name.find(".osz.") != std::string::npos;
        if (archive && it->is_regular_file(ec) && !it->is_symlink(ec)) stale.push_back(it->path());
    }
    // ec is not looked at, so one file that cannot be removed does not stop the others.
    for (const stdfs::path& p : stale)
        stdfs::remove(p, ec);
}

} // namespace pylo
