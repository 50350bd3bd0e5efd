#include "watch/mapset_pack.h"

#include "osu/osu_stable.h"
#include "platform/fs.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"

#include <zip.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

AppError zip_error_of(zip_t* za) {
    return AppError::zip(zip_strerror(za));
}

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
            const stdfs::file_status status = stdfs::symlink_status(entry, ec);
            if (ec) return fs::io_error(ec);
            if (stdfs::is_symlink(status)) continue;
            stdfs::path canonical = stdfs::canonical(entry, ec);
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
            if (files.size() > kMaxMapsetFiles)
                return AppError::process(fmt::format("local mapset has more than {} files", kMaxMapsetFiles));
        }
        if (ec) return fs::io_error(ec);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Fails with the system's error when the file cannot be opened for reading; the ZIP writer opens
// it again when it streams the content.
Status check_readable(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fs::io_error_errno(errno);
    ::close(fd);
    return ok();
}

// Entries from 64 KiB to 16 MiB are deflated ahead of the writer and held deflated until
// written. Smaller ones cost less than handing them over; larger ones (long videos) are streamed
// by the writer as before, so that no large file is held in memory.
constexpr std::uint64_t kDeflateAheadMinBytes = 64 * 1024;
constexpr std::uint64_t kDeflateAheadMaxBytes = 16ull * 1024 * 1024;
// Content taken ahead of the writer and not yet written, at most.
constexpr std::uint64_t kDeflateAheadBudgetBytes = 32ull * 1024 * 1024;
constexpr unsigned kMaxDeflaters = 8;

// One entry deflated ahead of the writer, exactly as the archive's writer would deflate it.
struct AheadEntry {
    stdfs::path file;
    std::uint64_t listed_size = 0; // for the budget
    // The file's own attributes as the writer's file source reports them.
    zip_file_attributes_t attributes{};

    enum class State { Waiting, Running, Done };
    State state = State::Waiting;
    // Set once Done.
    std::string data; // the entry's stored bytes, until written
    zip_uint64_t stored_size = 0;
    zip_uint64_t size = 0;
    zip_uint32_t crc = 0;
    zip_uint16_t method = ZIP_CM_DEFLATE;
    int zip_error = ZIP_ER_OK;
    int system_error = 0;
};

// Deflates `entry.file` through an archive in memory holding it as its one entry, with the
// settings of the real archive, and keeps that entry's stored bytes: the writer's own deflate
// with its own choices (level, window, storing what does not shrink), run on another thread.
void deflate_ahead(AheadEntry& entry) {
    const auto failed = [&entry](const zip_error_t* error) {
        entry.zip_error = zip_error_code_zip(error);
        entry.system_error = zip_error_code_system(error);
        if (entry.zip_error == ZIP_ER_OK) entry.zip_error = ZIP_ER_INTERNAL;
    };
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) return failed(&error);
    zip_t* out = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!out) {
        zip_source_free(buffer);
        return failed(&error);
    }
    zip_source_keep(buffer); // the archive's close drops one reference; the bytes are read after it
    zip_source_t* file = zip_source_file(out, entry.file.c_str(), 0, 0);
    const zip_int64_t index = file ? zip_file_add(out, "entry", file, 0) : -1;
    if (file && index < 0) zip_source_free(file);
    if (index < 0 || zip_set_file_compression(out, 0, ZIP_CM_DEFLATE, kDeflateDefaultLevel) != 0 ||
        zip_close(out) != 0) {
        failed(zip_get_error(out));
        zip_discard(out);
        zip_source_free(buffer);
        return;
    }
    zip_t* in = zip_open_from_source(buffer, ZIP_RDONLY, &error);
    if (!in) {
        zip_source_free(buffer);
        return failed(&error);
    }
    zip_stat_t st;
    zip_file_t* stored = nullptr;
    if (zip_stat_index(in, 0, 0, &st) != 0 || !(stored = zip_fopen_index(in, 0, ZIP_FL_COMPRESSED))) {
        failed(zip_get_error(in));
        zip_discard(in);
        return;
    }
    entry.data.resize(static_cast<std::size_t>(st.comp_size));
    std::size_t got = 0;
    while (got < entry.data.size()) {
        const zip_int64_t n = zip_fread(stored, entry.data.data() + got, entry.data.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != entry.data.size()) failed(zip_file_get_error(stored));
    entry.stored_size = st.comp_size;
    entry.size = st.size;
    entry.crc = st.crc;
    entry.method = st.comp_method;
    zip_fclose(stored);
    zip_discard(in);
}

// The entries deflated ahead, taken in order by helper threads and by the writer, which waits
// only for the entry it writes next. Shared with the helpers, which may start after the packing
// has ended; they then find nothing left to do.
class DeflateAhead {
  public:
    explicit DeflateAhead(std::vector<AheadEntry> entries) : entries_(std::move(entries)) {}

    std::size_t size() const { return entries_.size(); }

    // Deflates entries until none is left; for the helpers.
    void help() {
        std::unique_lock lock(mutex_);
        while (!stopped_ && next_ < entries_.size()) {
            if (!run_next(lock)) changed_.wait(lock);
        }
    }

    // Entry `k` once deflated; meanwhile the caller deflates entries it may start itself.
    const AheadEntry& wait_for(std::size_t k) {
        std::unique_lock lock(mutex_);
        // The writer is past every earlier entry: whatever of them is still held goes, so that
        // the budget cannot keep entry `k` from starting.
        for (; released_before_ < k; ++released_before_)
            release_locked(released_before_);
        while (entries_[k].state != AheadEntry::State::Done) {
            if (!run_next(lock)) changed_.wait(lock);
        }
        return entries_[k];
    }

    // The writer has written entry `k`: its bytes go and make room for more.
    void written(std::size_t k) {
        std::lock_guard lock(mutex_);
        release_locked(k);
    }

    // Starts no further entry.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    static constexpr std::uint64_t kReleased = std::numeric_limits<std::uint64_t>::max();

    void release_locked(std::size_t k) {
        AheadEntry& entry = entries_[k];
        if (entry.state != AheadEntry::State::Done || entry.listed_size == kReleased) return;
        std::string().swap(entry.data);
        in_flight_ -= entry.listed_size;
        entry.listed_size = kReleased;
        changed_.notify_all();
    }

    // Takes and deflates the next entry when the budget allows (always when nothing is held, so
    // that the entry the writer waits for can start); false when none could be taken.
    bool run_next(std::unique_lock<std::mutex>& lock) {
        if (stopped_ || next_ == entries_.size()) return false;
        AheadEntry& entry = entries_[next_];
        if (in_flight_ != 0 && in_flight_ + entry.listed_size > kDeflateAheadBudgetBytes) return false;
        ++next_;
        in_flight_ += entry.listed_size;
        entry.state = AheadEntry::State::Running;
        lock.unlock();
        deflate_ahead(entry); // only this thread touches the entry while it runs
        lock.lock();
        entry.state = AheadEntry::State::Done;
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AheadEntry> entries_;
    std::size_t next_ = 0;
    std::uint64_t in_flight_ = 0; // listed sizes of the entries taken and not yet written
    std::size_t released_before_ = 0;
    bool stopped_ = false;
};

// The archive's source for one entry deflated ahead: it hands the writer the stored bytes with
// the sizes, checksum and attributes the writer's own file source and deflate would have given,
// so that the writer copies them as they are.
struct AheadSource {
    std::shared_ptr<DeflateAhead> ahead;
    std::size_t index = 0;
    const AheadEntry* entry = nullptr; // once waited for
    std::size_t offset = 0;
    zip_error_t error{};

    const AheadEntry* ready() {
        if (!entry) entry = &ahead->wait_for(index);
        if (entry->zip_error != ZIP_ER_OK) {
            zip_error_set(&error, entry->zip_error, entry->system_error);
            return nullptr;
        }
        return entry;
    }

    static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<AheadSource*>(user);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            self->offset = 0;
            return self->ready() ? 0 : -1;
        case ZIP_SOURCE_READ: {
            const AheadEntry* e = self->ready();
            if (!e) return -1;
            const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), e->data.size() - self->offset);
            std::memcpy(data, e->data.data() + self->offset, n);
            self->offset += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            if (self->entry && self->offset == self->entry->data.size()) self->ahead->written(self->index);
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) break;
            const AheadEntry* e = self->ready();
            if (!e) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                        ZIP_STAT_ENCRYPTION_METHOD;
            st->size = e->size;
            st->comp_size = e->stored_size;
            st->comp_method = e->method;
            st->crc = e->crc;
            st->encryption_method = ZIP_EM_NONE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
            if (len < sizeof(zip_file_attributes_t)) break;
            const AheadEntry* e = self->ready();
            if (!e) return -1;
            zip_file_attributes_t attributes = e->attributes;
            if (e->method == ZIP_CM_DEFLATE) {
                // What the writer's deflate adds: version 2.0 to extract, normal level (neither
                // the fast nor the maximum bits set).
                const bool had_version = attributes.valid & ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
                attributes.version_needed = had_version ? std::max<zip_uint8_t>(attributes.version_needed, 20) : 20;
                attributes.valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
                attributes.general_purpose_bit_mask = 0x0006;
                attributes.general_purpose_bit_flags = 0;
            }
            std::memcpy(data, &attributes, sizeof attributes);
            return sizeof attributes;
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, len);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&self->error);
            delete self;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
        default:
            break;
        }
        zip_error_set(&self->error, ZIP_ER_INVAL, 0);
        return -1;
    }
};

// Stops the deflaters on every way out of the packing.
struct AheadStopper {
    std::shared_ptr<DeflateAhead> ahead;
    ~AheadStopper() {
        if (ahead) ahead->stop();
    }
};

} // namespace

stdfs::path local_mapset_dir(const ProjectPaths& paths) {
    return paths.data_dir / kLocalMapsetDirName;
}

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
        std::string name = path_display_text(component);
        if (text::is_blank(name) || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            return AppError::process("local mapset contains an invalid file name");
        kept.push_back(std::move(name));
    }
    if (kept.empty()) return AppError::process("local mapset file has an empty relative path");
    std::string joined;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (k) joined.push_back('/');
        joined += kept[k];
    }
    return joined;
}

Result<stdfs::path> package_local_mapset_osz(const ProjectPaths& paths, const BeatmapInfo& beatmap,
                                             const stdfs::path& songs_dir,
                                             std::optional<boost::asio::thread_pool::executor_type> helpers) {
    const stdfs::path parent = beatmap.osu_path.parent_path();
    if (parent.empty()) return AppError::process("resolved beatmap path has no parent mapset directory");
    std::error_code ec;
    const stdfs::path mapset_dir = stdfs::canonical(parent, ec);
    if (ec) return fs::io_error(ec);
    if (!stdfs::is_directory(mapset_dir, ec))
        return AppError::process("resolved mapset directory is not available");

    // The folder goes to the service whole: it must be one beatmap set below Songs, never Songs
    // itself or anything a stale cache entry points to elsewhere.
    const stdfs::path songs = stdfs::canonical(songs_dir, ec);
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
    if (std::find(files.begin(), files.end(), osu_file) == files.end())
        return AppError::process("local mapset folder does not contain the replay beatmap file");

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

    // The checks and names first, in order, as the entries will be written.
    struct Planned {
        std::string name;
        bool ahead = false;
    };
    std::vector<Planned> planned;
    std::vector<AheadEntry> ahead_entries;
    std::uint64_t total = 0;
    for (const stdfs::path& file : files) {
        const std::uintmax_t size = stdfs::file_size(file, ec);
        if (ec) return fs::io_error(ec);
        total = size > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + size;
        if (total > kMaxMapsetContentBytes)
            return AppError::process(fmt::format("local mapset exceeds {} MiB upload safety limit",
                                                 kMaxMapsetContentBytes / (1024 * 1024)));
        PYLO_TRY_ASSIGN(std::string name, validate_mapset_relative_path(mapset_dir, file));
        PYLO_TRY(check_readable(file));
        const bool ahead = size >= kDeflateAheadMinBytes && size <= kDeflateAheadMaxBytes;
        if (ahead) {
            AheadEntry entry;
            entry.file = file;
            entry.listed_size = size;
            // The attributes the writer's own source for the file reports (mode, host system).
            zip_source_t* probe = zip_source_file(zip.za, file.c_str(), 0, 0);
            if (!probe) return zip_error_of(zip.za);
            const int got = zip_source_get_file_attributes(probe, &entry.attributes);
            zip_source_free(probe);
            if (got != 0) return zip_error_of(zip.za);
            ahead_entries.push_back(std::move(entry));
        }
        planned.push_back({std::move(name), ahead});
    }

    const auto ahead = std::make_shared<DeflateAhead>(std::move(ahead_entries));
    const AheadStopper stopper{ahead};
    if (helpers && ahead->size() > 1) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const std::size_t wanted = std::min<std::size_t>({cores, kMaxDeflaters, ahead->size()});
        // The calling thread is one of the deflaters; helpers that find no work end at once.
        for (std::size_t i = 1; i < wanted; ++i)
            boost::asio::post(*helpers, [ahead] { ahead->help(); });
    }

    std::size_t next_ahead = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
        zip_source_t* source = nullptr;
        if (planned[k].ahead) {
            auto* user = new AheadSource{.ahead = ahead, .index = next_ahead++};
            zip_error_init(&user->error);
            zip_error_t error;
            zip_error_init(&error);
            source = zip_source_function_create(&AheadSource::callback, user, &error);
            if (!source) {
                zip_error_fini(&user->error);
                delete user;
                AppError failure = AppError::zip(zip_error_strerror(&error));
                zip_error_fini(&error);
                return failure;
            }
        } else {
            source = zip_source_file(zip.za, files[k].c_str(), 0, 0);
            if (!source) return zip_error_of(zip.za);
        }
        const zip_int64_t index = zip_file_add(zip.za, planned[k].name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            return zip_error_of(zip.za);
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(zip.za, entry, ZIP_CM_DEFLATE, kDeflateDefaultLevel) != 0 ||
            zip_file_set_dostime(zip.za, entry, 0, kDosDate1980, 0) != 0)
            return zip_error_of(zip.za);
    }
    // The entries are written here in order: small ones read and compressed piece by piece
    // straight from the files, the others as deflated ahead.
    if (zip_close(zip.za) != 0) return zip_error_of(zip.za);
    zip.za = nullptr;

    const std::uintmax_t archive_size = stdfs::file_size(archive, ec);
    if (ec) return fs::io_error(ec);
    if (archive_size > kMaxMapsetArchiveBytes)
        return AppError::process(fmt::format("local mapset archive exceeds {} MiB upload safety limit",
                                             kMaxMapsetArchiveBytes / (1024 * 1024)));
    guard.armed = false;
    return archive;
}

Result<stdfs::path> package_local_mapset_osz(AppHandle& app, const BeatmapInfo& beatmap,
                                             const stdfs::path& songs_dir,
                                             std::optional<boost::asio::thread_pool::executor_type> helpers) {
    return package_local_mapset_osz(app.state().paths, beatmap, songs_dir, std::move(helpers));
}

void remove_stale_mapset_archives(const ProjectPaths& paths) {
    std::error_code ec;
    stdfs::directory_iterator it(local_mapset_dir(paths), ec);
    if (ec) return;
    std::vector<stdfs::path> stale;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const bool archive = text::ends_with(name, ".osz") || name.find(".osz.") != std::string::npos;
        if (archive && it->is_regular_file(ec) && !it->is_symlink(ec)) stale.push_back(it->path());
    }
    for (const stdfs::path& p : stale)
        stdfs::remove(p, ec);
}

} // namespace pylo
