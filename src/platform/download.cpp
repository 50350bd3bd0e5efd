#include "platform/download.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "platform/sha256.h"
#include "records/address_text.h"
#include "records/text.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pylo {

namespace download_detail {

bool digests_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::iequals_ascii(a, b);
}

// A thread that consumes blocks in order through a bounded queue (the producer waits while it is
// full). The sink runs two, one hashing and one writing, so that receiving the next pieces
// overlaps with both.
class BlockWorker {
  public:
    using Block = std::shared_ptr<const std::string>;
    using Consume = std::function<Status(std::string_view)>;
    static constexpr std::size_t kQueueLimit = 16 << 20;

    explicit BlockWorker(Consume consume) : consume_(std::move(consume)), thread_([this] { run(); }) {}
    ~BlockWorker() { stop(true); }
    BlockWorker(const BlockWorker&) = delete;
    BlockWorker& operator=(const BlockWorker&) = delete;

    // Queues a block; the worker's first error, if any, instead.
    Status push(Block block) {
        std::unique_lock lock(mu_);
        space_.wait(lock, [this] { return queued_ < kQueueLimit || error_; });
        if (error_) return *error_;
        queued_ += block->size();
        queue_.push_back(std::move(block));
        work_.notify_one();
        return ok();
    }

    // Waits until everything queued is consumed; the worker's first error, if any.
    Status finish() {
        stop(false);
        std::lock_guard lock(mu_);
        if (error_) return *error_;
        return ok();
    }

  private:
    void run() {
        for (;;) {
            Block block;
            {
                std::unique_lock lock(mu_);
                work_.wait(lock, [this] { return !queue_.empty() || closing_; });
                if (queue_.empty() || drop_) return;
                block = std::move(queue_.front());
                queue_.pop_front();
                queued_ -= block->size();
                space_.notify_one();
            }
            Status done = consume_(*block);
            if (!done.ok()) {
                std::lock_guard lock(mu_);
                error_ = std::move(done).error();
                space_.notify_all();
                return;
            }
        }
    }

    void stop(bool drop) {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            drop_ = drop_ || drop;
            work_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    Consume consume_;
    std::mutex mu_;
    std::condition_variable work_, space_;
    std::deque<Block> queue_;
    std::size_t queued_ = 0;
    bool closing_ = false, drop_ = false;
    std::optional<AppError> error_;
    std::thread thread_; // last: starts once everything above exists
};

// Writes blocks to `fd`, handing the written range to the kernel's write-back as it grows so that
// the final fsync has little left to do.
class BlockFileWriter {
  public:
    static constexpr std::uint64_t kWriteBackStep = 8 << 20;
    explicit BlockFileWriter(int fd) : fd_(fd) {}
    Status operator()(std::string_view rest) {
        const std::size_t size = rest.size();
        while (!rest.empty()) {
            const ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fs::io_error_errno(errno);
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        written_ += size;
        if (written_ - handed_ >= kWriteBackStep) {
            ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_),
                              SYNC_FILE_RANGE_WRITE);
            handed_ = written_;
        }
        return ok();
    }

  private:
    int fd_;
    std::uint64_t written_ = 0, handed_ = 0;
};

// Streams the body into a hidden sibling of the target and installs it when verified.
class VerifiedFileSink : public BodySink {
  public:
    explicit VerifiedFileSink(DownloadSpec spec) : spec_(std::move(spec)) {}
    ~VerifiedFileSink() override { discard(); }

    Status open(const HttpResponse& head) override {
        if (head.content_length) {
            const auto announced = *head.content_length;
            if (spec_.max_bytes && announced > *spec_.max_bytes)
                return problem({DownloadProblem::Kind::AnnouncedTooLarge, *spec_.max_bytes, announced});
            if (spec_.expected_size && announced != *spec_.expected_size)
                return problem({DownloadProblem::Kind::SizeMismatch, *spec_.expected_size, announced});
        }
        const auto parent = spec_.target.parent_path();
        temp_ = parent / fmt::format(".{}.{}.part", spec_.target.filename().string(), text::new_uuid_v4());
        // O_CLOEXEC: a child started meanwhile must not keep the file open for writing, or the
        // installed executable could not be started ("Text file busy").
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            const int err = errno;
            temp_.clear();
            return fs::io_error_errno(err);
        }
        // Held while the file is written: the clean-up of interrupted downloads (of this or
        // another process) leaves a locked partial file alone.
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
        hasher_.emplace([this](std::string_view b) {
            hash_.update(b);
            return ok();
        });
        writer_.emplace(BlockFileWriter(fd_));
        block_.reserve(kBlock);
        return ok();
    }

    Status write(std::string_view piece) override {
        total_ += piece.size();
        if (spec_.max_bytes && total_ > *spec_.max_bytes)
            return fail(problem({DownloadProblem::Kind::ExceededLimit, *spec_.max_bytes, total_}));
        if (spec_.expected_size && total_ > *spec_.expected_size)
            return fail(problem({DownloadProblem::Kind::SizeMismatch, *spec_.expected_size, total_}));
        block_.append(piece);
        if (block_.size() >= kBlock) {
            Status pushed = push_block();
            if (!pushed.ok()) return fail(std::move(pushed).error());
        }
        return ok();
    }

    Status close() override {
        if (!block_.empty()) {
            Status pushed = push_block();
            if (!pushed.ok()) return fail(std::move(pushed).error());
        }
        if (Status done = writer_->finish(); !done.ok()) return fail(std::move(done).error());
        if (Status done = hasher_->finish(); !done.ok()) return fail(std::move(done).error());
        if (spec_.refuse_empty && total_ == 0) return fail(problem({DownloadProblem::Kind::Empty, 0, 0}));
        if (spec_.expected_size && total_ != *spec_.expected_size)
            return fail(problem({DownloadProblem::Kind::SizeMismatch, *spec_.expected_size, total_}));
        digest_ = hash_.hex();
        if (spec_.expected_sha256 && !digests_equal(digest_, *spec_.expected_sha256))
            return fail(problem({DownloadProblem::Kind::DigestMismatch, 0, total_}));
        if (::fchmod(fd_, spec_.mode) != 0 || ::fsync(fd_) != 0) return fail(fs::io_error_errno(errno));
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(fs::io_error_errno(errno));
        // The file being replaced (if any) stays referenced by this descriptor across the rename,
        // so that releasing its pages and blocks (tens of milliseconds for a large file) happens
        // at the descriptor's close, which need not hold up the download's result.
        replaced_ = ::open(spec_.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (::rename(temp_.c_str(), spec_.target.c_str()) != 0) return fail(fs::io_error_errno(errno));
        temp_.clear();
        installed_ = true;
        return ok();
    }

    void abort() noexcept override { discard(); }

    bool installed() const { return installed_; }
    DownloadedFile result() const { return {total_, digest_}; }
    // The descriptor of the replaced file (-1 when nothing was replaced); the caller closes it.
    int take_replaced() { return std::exchange(replaced_, -1); }

  private:
    static constexpr std::size_t kBlock = 1 << 20;

    Status push_block() {
        auto block = std::make_shared<const std::string>(std::exchange(block_, std::string()));
        block_.reserve(kBlock);
        PYLO_TRY(hasher_->push(block));
        return writer_->push(std::move(block));
    }

    AppError problem(const DownloadProblem& p) const {
        return spec_.describe ? spec_.describe(p) : describe_download_problem(p);
    }

    AppError fail(AppError e) {
        discard();
        return e;
    }

    void discard() noexcept {
        writer_.reset(); // stop and join both before the descriptor and the digest go
        hasher_.reset();
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (replaced_ >= 0) ::close(std::exchange(replaced_, -1));
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    const DownloadSpec spec_; // its request is moved out before the transfer
    std::filesystem::path temp_;
    int fd_ = -1;
    int replaced_ = -1;
    std::uint64_t total_ = 0;
    Sha256 hash_;
    std::string block_; // received, not yet queued
    std::optional<BlockWorker> hasher_;
    std::optional<BlockWorker> writer_;
    std::string digest_;
    bool installed_ = false;
};

} // namespace download_detail

using download_detail::digests_equal;
using download_detail::VerifiedFileSink;

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fs::io_error_errno(errno);
    Sha256 h;
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), 1 << 16);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fs::io_error_errno(err);
        }
        if (n == 0) break;
        h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return h.hex();
}

Result<bool> file_matches_sha256(const std::filesystem::path& path, std::string_view expected) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // A folder opens for reading on Linux but cannot be read; say so as the system would.
    if (S_ISDIR(st.st_mode)) return fs::io_error_errno(EISDIR);
    PYLO_TRY_ASSIGN(auto digest, file_sha256_hex(path));
    return digests_equal(digest, expected);
}

AppError describe_download_problem(const DownloadProblem& p) {
    switch (p.kind) {
    case DownloadProblem::Kind::AnnouncedTooLarge:
        return AppError::binary(fmt::format("download is larger than the {} byte limit", p.value));
    case DownloadProblem::Kind::ExceededLimit:
        return AppError::binary(fmt::format("download exceeded the {} byte limit", p.value));
    case DownloadProblem::Kind::SizeMismatch:
        return AppError::binary(
            fmt::format("download size mismatch: expected {} bytes, got {} bytes", p.value, p.received));
    case DownloadProblem::Kind::Empty:
        return AppError::binary("download was empty");
    case DownloadProblem::Kind::DigestMismatch:
        return AppError::binary("download checksum mismatch");
    }
    return AppError::binary("download failed");
}

namespace {

std::pair<HttpRequest, std::shared_ptr<VerifiedFileSink>> prepare_download(DownloadSpec spec) {
    HttpRequest request = std::move(spec.request);
    auto sink = std::make_shared<VerifiedFileSink>(std::move(spec));
    request.sink = sink;
    return {std::move(request), std::move(sink)};
}

Result<DownloadedFile> finish_download(Result<HttpResponse> sent, const VerifiedFileSink& sink) {
    if (!sent.ok()) return std::move(sent).error();
    PYLO_TRY(check_status(*sent));
    // A 2xx reply always opens and closes the sink; anything else (a redirect left unfollowed)
    // brought no file.
    if (!sink.installed())
        return AppError::http(fmt::format("HTTP status {} brought no file from {}", sent->status,
                                          text::address_for_display(sent->url)))
            .with_code(AppError::Code::HttpStatus, sent->status);
    return sink.result();
}

} // namespace

Result<DownloadedFile> download_verified_blocking(const HttpClient& client, DownloadSpec spec) {
    auto [request, sink] = prepare_download(std::move(spec));
    return finish_download(client.send(request), *sink); // the replaced file goes with the sink, here
}

boost::asio::awaitable<Result<DownloadedFile>> download_verified(const HttpClient& client,
                                                                 DownloadSpec spec) {
    auto [request, sink] = prepare_download(std::move(spec));
    auto sent = co_await client.async_send(std::move(request));
    // Released on the blocking pool while the caller goes on (never on this io thread).
    if (const int replaced = sink->take_replaced(); replaced >= 0)
        boost::asio::post(detail::blocking_executor_for(co_await boost::asio::this_coro::executor),
                          [replaced] { ::close(replaced); });
    co_return finish_download(std::move(sent), *sink);
}

} // namespace pylo
