#include "platform/download.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo {

namespace download_detail {

// An incremental SHA-256 over OpenSSL's EVP interface.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return text::to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
    }

  private:
    EVP_MD_CTX* ctx_;
};

bool digests_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::iequals_ascii(a, b);
}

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
        return ok();
    }

    Status write(std::string_view piece) override {
        total_ += piece.size();
        if (spec_.max_bytes && total_ > *spec_.max_bytes)
            return fail(problem({DownloadProblem::Kind::ExceededLimit, *spec_.max_bytes, total_}));
        if (spec_.expected_size && total_ > *spec_.expected_size)
            return fail(problem({DownloadProblem::Kind::SizeMismatch, *spec_.expected_size, total_}));
        hash_.update(piece);
        while (!piece.empty()) {
            const ssize_t n = ::write(fd_, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fs::io_error_errno(errno));
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok();
    }

    Status close() override {
        if (spec_.refuse_empty && total_ == 0) return fail(problem({DownloadProblem::Kind::Empty, 0, 0}));
        if (spec_.expected_size && total_ != *spec_.expected_size)
            return fail(problem({DownloadProblem::Kind::SizeMismatch, *spec_.expected_size, total_}));
        digest_ = hash_.hex();
        if (spec_.expected_sha256 && !digests_equal(digest_, *spec_.expected_sha256))
            return fail(problem({DownloadProblem::Kind::DigestMismatch, 0, total_}));
        if (::fchmod(fd_, spec_.mode) != 0 || ::fsync(fd_) != 0) return fail(fs::io_error_errno(errno));
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return fail(fs::io_error_errno(errno));
        if (::rename(temp_.c_str(), spec_.target.c_str()) != 0) return fail(fs::io_error_errno(errno));
        temp_.clear();
        installed_ = true;
        return ok();
    }

    void abort() noexcept override { discard(); }

    bool installed() const { return installed_; }
    DownloadedFile result() const { return {total_, digest_}; }

  private:
    AppError problem(const DownloadProblem& p) const {
        return spec_.describe ? spec_.describe(p) : describe_download_problem(p);
    }

    AppError fail(AppError e) {
        discard();
        return e;
    }

    void discard() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    const DownloadSpec spec_; // its request is moved out before the transfer
    std::filesystem::path temp_;
    int fd_ = -1;
    std::uint64_t total_ = 0;
    Sha256 hash_;
    std::string digest_;
    bool installed_ = false;
};

} // namespace download_detail

using download_detail::Sha256;
using download_detail::VerifiedFileSink;
using download_detail::digests_equal;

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
        return AppError::http(fmt::format("HTTP status {} brought no file from {}", sent->status, sent->url));
    return sink.result();
}

} // namespace

Result<DownloadedFile> download_verified_blocking(const HttpClient& client, DownloadSpec spec) {
    auto [request, sink] = prepare_download(std::move(spec));
    return finish_download(client.send(request), *sink);
}

boost::asio::awaitable<Result<DownloadedFile>> download_verified(const HttpClient& client,
                                                                 DownloadSpec spec) {
    auto [request, sink] = prepare_download(std::move(spec));
    auto sent = co_await client.async_send(std::move(request));
    co_return finish_download(std::move(sent), *sink);
}

} // namespace pylo
