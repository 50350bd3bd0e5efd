/*
 * Fetches one benchmark asset over HTTP and leaves it as a temporary file whose path goes back to
 * the caller. The address is resolved against the API base, and a sink shared with the request
 * opens the file, counts and writes the pieces, then syncs and closes it. After the transfer the
 * coroutine still judges the status and, when the sink made no file, feeds it the body held in the
 * response. The sink's created flag and byte total outlast its closing and steer those last steps.
 */
#include "work/benchmark/asset_download.h"

#include "auth/api.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "records/text.h"
#include "work/transfer_url.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace pylo {

namespace {

// Writes the body into a file created on the first 2xx head, refusing an announced or received
// length above the cap with the benchmark's own texts. Called on the transfer's thread.
class CappedAssetSink final : public BodySink {
  public:
    CappedAssetSink(std::filesystem::path path, std::uint64_t max_bytes)
        : path_(std::move(path)), max_(max_bytes) {}
    // Only the descriptor is released here: the file must outlive the sink, because its path is
    // the download's result.
    ~CappedAssetSink() override { close_fd(); }

    Status open(const HttpResponse& head) override {
        if (head.content_length && *head.content_length > max_)
            return AppError::process(
                fmt::format("benchmark asset is too large: {} bytes", *head.content_length));
        close_fd();
        // A fresh name each run; O_EXCL refuses to follow anything planted under it.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) return fs::io_error_errno(errno);
        created_ = true;
        total_ = 0;
        return ok();
    }

    Status write(std::string_view piece) override {
        total_ += piece.size();
        // The total is checked before the piece is written, so the file never grows past the cap.
        // Exactly the cap passes: with a cap of 67108864, a total of 67108864 is stored and one
        // more byte fails.
        if (total_ > max_) return AppError::process(fmt::format("benchmark asset exceeded {} bytes", max_));
        // A write may take only part of the piece, so the loop drops what was taken and goes on;
        // an interrupted call is repeated.
        while (!piece.empty()) {
            ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fs::io_error_errno(errno);
            if (n == 0) return AppError::io("failed to write whole buffer");
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok();
    }

    Status close() override {
        // EINVAL means the file does not support syncing, which is not counted as a failed write.
        if (::fsync(fd_) != 0 && errno != EINVAL) return fs::io_error_errno(errno);
        const int rc = ::close(fd_);
        // Cleared before the result is looked at, so that a failed close is not followed by a
        // second close of the same number.
        fd_ = -1;
        if (rc != 0) return fs::io_error_errno(errno);
        return ok();
    }

    void abort() noexcept override { remove_file(); }

    void remove_file() noexcept {
        close_fd();
        // The flag limits removal to a file this sink made: if O_EXCL failed on an existing name,
        // that file stays. Clearing it makes a second call harmless, as when abort came first.
        if (std::exchange(created_, false)) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

    bool created() const { return created_; }
    std::uint64_t total() const { return total_; }

  private:
    void close_fd() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path path_;
    std::uint64_t max_;
    int fd_ = -1;
    bool created_ = false;
    std::uint64_t total_ = 0;
};

} // namespace

std::filesystem::path benchmark_asset_path(std::string_view extension) {
    while (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    return platform::temp_dir() / ("pylo-benchmark-" + text::new_uuid_v4() + "." + std::string(extension));
}

boost::asio::awaitable<Result<std::filesystem::path>>
download_benchmark_asset(BenchmarkServices services, const std::string& access_token,
                         std::string_view address, std::string_view extension, std::uint64_t max_bytes) {
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await services.load_settings());
    const std::string api_base = trim_trailing_slashes(config.api_url);
    PYLO_CO_TRY_ASSIGN(std::string url, resolve_transfer_url(address, api_base));
    const std::filesystem::path path = benchmark_asset_path(extension);
    // Decided on the resolved address, since it settles both whether the token is sent and which
    // status check applies.
    const bool same_origin = is_same_origin(url, api_base);

    auto sink = std::make_shared<CappedAssetSink>(path, max_bytes);
    HttpRequest request = HttpRequest::get(url);
    if (same_origin) request.with_bearer(access_token);
    request.with_sink(sink);
    Result<HttpResponse> sent = co_await services.http().async_send(std::move(request));
    if (!sent.ok()) {
        sink->remove_file();
        co_return std::move(sent).error();
    }
    HttpResponse response = std::move(sent).value();
    if (same_origin) {
        PYLO_CO_TRY_ASSIGN(response, co_await services.check_api_response(std::move(response)));
    } else {
        PYLO_CO_TRY(check_status(response));
    }
    if (!sink->created()) {
        // A passing status outside 200-299 (another origin's 1xx or 3xx): its body was kept in
        // memory by the client; store it under the same rules.
        PYLO_CO_TRY(sink->open(response));
        Status written = sink->write(response.body);
        if (written.ok()) written = sink->close();
        if (!written.ok()) {
            sink->remove_file();
            co_return std::move(written).error();
        }
    }
    if (sink->total() == 0) {
        sink->remove_file();
        co_return AppError::process("benchmark asset download was empty");
    }
    co_return path;
}

} // namespace pylo
