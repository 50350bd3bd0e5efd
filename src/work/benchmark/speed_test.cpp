#include "work/benchmark/speed_test.h"

#include "auth/api.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "work/transfer_url.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace pylo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLiveProgressDelay = std::chrono::milliseconds(500);

void set_speed_progress(const BenchmarkServices& services, double percent, std::string message) {
    services.set_progress(BenchmarkProgress{"speed", percent, std::move(message)});
}

// Counts the download's chunks and drops them; ends the transfer (by refusing a chunk) once the
// source's byte count or the time limit is reached. Runs on the transfer's thread. The task reads
// it after the transfer has ended, or after its time limit: then it stops the sink first, and a
// transfer that goes on (a stalled server that sends again) finds every later chunk refused. The
// sink keeps its own copy of the options, and lets go of the task's strand when stopped, so the
// transfer's end may come after the task's (and after the runtime's).
//
// The live records are handed to the task's strand rather than sent from the transfer's thread:
// sending one builds a whole snapshot, which must not slow the very transfer being measured.
// While one record waits to be sent a newer one replaces it, so the latest always goes out.
// The strand runs them in order before the task resumes after the transfer.
class SpeedCountingSink final : public BodySink, public std::enable_shared_from_this<SpeedCountingSink> {
  public:
    SpeedCountingSink(BenchmarkServices services, SpeedTestOptions options, Clock::time_point start,
                      std::uint64_t bytes, std::string label, boost::asio::any_io_executor task)
        : services_(services), options_(std::move(options)), start_(start), bytes_(bytes), label_(std::move(label)),
          task_(std::move(task)) {}

    Status open(const HttpResponse&) override { return ok(); }

    Status write(std::string_view piece) override {
        if (piece.empty()) return ok();
        std::lock_guard lock(mutex_);
        if (stopped_) return AppError::process("speed test reading finished");
        const Clock::duration elapsed = options_.now() - start_;
        if (!latency_ms_) {
            latency_ms_ = static_cast<std::uint64_t>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        }
        total_ += piece.size();
        if (elapsed > kLiveProgressDelay) {
            const double seconds = elapsed_seconds(elapsed);
            const double current = static_cast<double>(total_) * 8.0 / seconds / 1000000.0;
            const double percent = std::min(5.0 + std::min(seconds, 10.0), 15.0);
            queue_progress(BenchmarkProgress{"speed", percent,
                                             fmt::format("Download {:.1f} Mbps via {}", current, label_)});
        }
        if (total_ >= bytes_ || elapsed >= options_.download_limit) {
            reached_end_ = true;
            return AppError::process("speed test reading finished");
        }
        return ok();
    }

    Status close() override { return ok(); }

    // Refuses every later chunk and lets go of the task's strand. On the task's strand.
    void stop() {
        boost::asio::any_io_executor task;
        std::lock_guard lock(mutex_);
        stopped_ = true;
        task = std::exchange(task_, boost::asio::any_io_executor());
    }

    // After stop(), or once the transfer has ended.
    bool reached_end() const {
        std::lock_guard lock(mutex_);
        return reached_end_;
    }
    std::uint64_t total() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    std::optional<std::uint64_t> latency_ms() const {
        std::lock_guard lock(mutex_);
        return latency_ms_;
    }

  private:
    // With mutex_ held.
    void queue_progress(BenchmarkProgress record) {
        const bool queued = pending_.has_value();
        pending_ = std::move(record);
        if (!queued && task_) boost::asio::post(task_, [self = shared_from_this()] { self->send_pending(); });
    }

    void send_pending() {
        std::optional<BenchmarkProgress> record;
        {
            std::lock_guard lock(mutex_);
            record = std::exchange(pending_, std::nullopt);
        }
        if (record) services_.set_progress(std::move(*record));
    }

    BenchmarkServices services_;
    const SpeedTestOptions options_;
    Clock::time_point start_;
    std::uint64_t bytes_;
    std::string label_;
    mutable std::mutex mutex_;
    boost::asio::any_io_executor task_;
    std::optional<BenchmarkProgress> pending_;
    std::uint64_t total_ = 0;
    std::optional<std::uint64_t> latency_ms_;
    bool reached_end_ = false;
    bool stopped_ = false;
};

// The upload body on disk, so that a large one is streamed rather than held in memory; the
// file goes when this does.
class UploadBodyFile {
  public:
    UploadBodyFile()
        : path_(platform::temp_dir() / ("pylo-benchmark-upload-" + text::new_uuid_v4() + ".bin")) {}
    ~UploadBodyFile() {
        std::error_code ec;
        if (created_) std::filesystem::remove(path_, ec);
    }
    UploadBodyFile(const UploadBodyFile&) = delete;
    UploadBodyFile& operator=(const UploadBodyFile&) = delete;

    // Writes `size` bytes of 'B'. Blocking.
    Status fill(std::uint64_t size) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fs::io_error_errno(errno);
        created_ = true;
        const std::string block(1 << 20, 'B');
        std::uint64_t left = size;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            const ssize_t w = ::write(fd, block.data(), n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int err = w < 0 ? errno : EIO;
                ::close(fd);
                return fs::io_error_errno(err);
            }
            left -= static_cast<std::uint64_t>(w);
        }
        if (::close(fd) != 0) return fs::io_error_errno(errno);
        return ok();
    }

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    bool created_ = false;
};

// How one transfer of a test is judged: the session's rules on the service's own origin, the
// HTTP client's status check elsewhere.
boost::asio::awaitable<Status> judge_transfer_status(BenchmarkServices services, HttpResponse response,
                                                     bool same_origin) {
    if (same_origin) {
        Result<HttpResponse> passed = co_await services.check_api_response(std::move(response));
        if (!passed.ok()) co_return std::move(passed).error();
        co_return ok();
    }
    co_return check_status(response);
}

} // namespace

double elapsed_seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double rate_mbps(std::uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) * 8.0 / std::max(seconds, 0.1) / 1000000.0;
}

boost::asio::awaitable<Result<DownloadSpeedOutcome>>
run_download_speed_test(BenchmarkServices services, const BenchmarkConfigPayload& config,
                        const std::string& access_token, const SpeedTestOptions& options) {
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await services.load_settings());
    const std::string api_base = trim_trailing_slashes(settings.api_url);
    if (config.download_sources.empty())
        co_return AppError::invalid_input("benchmark missing download source");
    const BenchmarkDownloadSource& source = config.download_sources.front();
    PYLO_CO_TRY_ASSIGN(std::string url, resolve_transfer_url(source.url, api_base));
    const bool same_origin = is_same_origin(url, api_base);

    const Clock::time_point start = options.now();
    auto sink = std::make_shared<SpeedCountingSink>(services, options, start, source.bytes, source.label,
                                                    co_await boost::asio::this_coro::executor);
    HttpRequest request = HttpRequest::get(url);
    if (same_origin) request.with_bearer(access_token);
    request.with_sink(sink);

    const AppError time_up = AppError::process("speed test time limit");
    Result<HttpResponse> sent = co_await with_timeout(services.http().async_send(std::move(request)),
                                                      options.download_limit, time_up);
    // At the time limit the transfer may still be under way on the client's thread.
    sink->stop();
    if (!sent.ok()) {
        // The sink's own stop and the time limit end the reading; anything else is a failure.
        if (!sink->reached_end() && !(sent.error() == time_up)) co_return std::move(sent).error();
    } else {
        PYLO_CO_TRY(co_await judge_transfer_status(services, std::move(sent).value(), same_origin));
    }

    DownloadSpeedOutcome out;
    out.benchmark_source = source.label;
    out.speed_test_bytes = sink->total();
    out.download_mbps = rate_mbps(sink->total(), elapsed_seconds(options.now() - start));
    out.first_chunk_latency_ms = sink->latency_ms();
    out.started = start;
    co_return out;
}

boost::asio::awaitable<Result<double>> run_upload_speed_test(BenchmarkServices services,
                                                             const BenchmarkConfigPayload& config,
                                                             const std::string& access_token,
                                                             const SpeedTestOptions& options) {
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await services.load_settings());
    const std::string api_base = trim_trailing_slashes(settings.api_url);
    if (text::is_blank(config.upload_url) || config.upload_bytes == 0) {
        services.log(kUploadSkippedLog);
        co_return 0.0;
    }
    PYLO_CO_TRY_ASSIGN(std::string url, resolve_transfer_url(config.upload_url, api_base));
    const bool same_origin = is_same_origin(url, api_base);

    const std::uint64_t size = std::clamp(config.upload_bytes, kMinUploadBodyBytes, kMaxUploadBodyBytes);
    UploadBodyFile body;
    PYLO_CO_TRY(co_await run_blocking([&] { return body.fill(size); }));

    set_speed_progress(services, 16.0, "Testing upload speed");
    const Clock::time_point start = options.now();
    HttpRequest request = HttpRequest::post(url);
    if (same_origin) request.with_bearer(access_token);
    request.with_file(body.path(), "application/octet-stream");
    PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await services.http().async_send(std::move(request)));
    const double seconds = elapsed_seconds(options.now() - start);
    if (response.status == 404) {
        services.log(kUploadSkippedLog);
        co_return 0.0;
    }
    PYLO_CO_TRY(co_await judge_transfer_status(services, std::move(response), same_origin));
    const double mbps = rate_mbps(size, seconds);
    set_speed_progress(services, 20.0, fmt::format("Upload {:.1f} Mbps", mbps));
    co_return mbps;
}

boost::asio::awaitable<Result<SpeedTestOutcome>> run_speed_tests(BenchmarkServices services,
                                                                 const BenchmarkConfigPayload& config,
                                                                 const std::string& access_token,
                                                                 const SpeedTestOptions& options) {
    PYLO_CO_TRY_ASSIGN(DownloadSpeedOutcome down,
                       co_await run_download_speed_test(services, config, access_token, options));
    PYLO_CO_TRY_ASSIGN(double up, co_await run_upload_speed_test(services, config, access_token, options));
    SpeedTestOutcome out;
    out.benchmark_source = std::move(down.benchmark_source);
    out.download_mbps = down.download_mbps;
    out.upload_mbps = up;
    out.speed_test_bytes = down.speed_test_bytes;
    if (down.first_chunk_latency_ms) {
        out.latency_ms = *down.first_chunk_latency_ms;
    } else {
        const auto whole =
            std::chrono::duration_cast<std::chrono::milliseconds>(options.now() - down.started);
        out.latency_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, whole.count()));
    }
    co_return out;
}

} // namespace pylo
