/*
 * Builds the values that enter and leave an HTTP exchange: header lists, chained request setters,
 * a response body sink that writes to disk, and the mapping from status codes to errors. The
 * request setters only store what they are given; checks on the URL, header fields and token run
 * when the transfer is prepared. A transfer then drives the sink through open, write and close,
 * with abort taking the place of a normal end after a failure. The status check runs on a finished
 * response and draws its wording from a sorted phrase table.
 */
#include "platform/http_message.h"

#include "platform/fs.h"
#include "records/address_text.h"
#include "records/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace pylo {

std::string_view method_name(HttpMethod method) {
    switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "GET";
}

// ---- HttpHeaders -------------------------------------------------------------------------------

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
    // Must come before the add, which moves `name` away. The new field lands at the end, not at
    // the position of the one it replaces.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [name](const Field& f) { return text::iequals_ascii(f.first, name); });
}

// The view points into the stored field, so a later add, set or remove can leave it dangling.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (text::iequals_ascii(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

AppError request_cancelled_error() {
    return AppError::http(std::string(kRequestCancelledText)).with_code(AppError::Code::Cancelled);
}

// Tests kind and code, not the text, so a reworded message would not break it.
bool is_cancelled_error(const AppError& error) { return error.has(AppError::Kind::Http, AppError::Code::Cancelled); }

// ---- File sink ---------------------------------------------------------------------------------

namespace {

// Holds at most one open file. `file_` is non-null only between a successful open() and the next
// close, while `created_` outlives close() so that abort() still knows there is a file to remove.
class FileSink final : public BodySink {
public:
    FileSink(std::filesystem::path path, PartialFile on_failure) : path_(std::move(path)), on_failure_(on_failure) {}
    // Closes the handle only; a partial file is removed by abort(), not by destruction.
    ~FileSink() override { close_file(); }

    Status open(const HttpResponse&) override {
        close_file();
        // "w" truncates an existing file, and "e" keeps the descriptor from being inherited by
        // programs started meanwhile.
        file_ = std::fopen(path_.c_str(), "wbe");
        if (!file_) return fs::io_error_errno(errno);
        // Set only after fopen succeeds, so a failed open never leads abort() to delete a file
        // this sink did not write.
        created_ = true;
        return ok();
    }

    Status write(std::string_view piece) override {
        if (!file_) return AppError::io("download file is not open");
        if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) return fs::io_error_errno(errno);
        return ok();
    }

    Status close() override {
        if (!file_) return AppError::io("download file is not open");
        const bool flushed = std::fflush(file_) == 0;
        // Saved at once because the fclose below may overwrite errno; the flush error is the one
        // reported when both fail.
        const int err = errno;
        const bool closed = std::fclose(file_) == 0;
        // Cleared even when fclose fails, as the stream may not be used again either way.
        // `created_` stays true, so the abort() that follows a failed close still removes the
        // file.
        file_ = nullptr;
        if (!flushed || !closed) return fs::io_error_errno(flushed ? errno : err);
        return ok();
    }

    void abort() noexcept override {
        close_file();
        // The exchange makes a second abort() a no-op. The file was closed just before, so nothing
        // is still buffered for it when it goes.
        if (std::exchange(created_, false) && on_failure_ == PartialFile::Remove) {
            // The error_code overload reports a failed removal in `ec` instead of throwing, which
            // this noexcept method could not let out.
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }

private:
    void close_file() noexcept {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    std::filesystem::path path_;
    PartialFile on_failure_;
    std::FILE* file_ = nullptr;
    bool created_ = false;
};

} // namespace

std::shared_ptr<BodySink> file_sink(std::filesystem::path path, PartialFile on_failure) {
    return std::make_shared<FileSink>(std::move(path), on_failure);
}

// ---- HttpRequest -------------------------------------------------------------------------------

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::post(std::string url) {
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = std::move(url);
    return r;
}

HttpRequest HttpRequest::put(std::string url) {
    HttpRequest r;
    r.method = HttpMethod::Put;
    r.url = std::move(url);
    return r;
}

HttpRequest& HttpRequest::with_header(std::string name, std::string value) {
    // Adds rather than replaces, so calling this twice with one name sends two fields.
    headers.add(std::move(name), std::move(value));
    return *this;
}

HttpRequest& HttpRequest::with_bearer(std::string token) {
    bearer_token = std::move(token);
    return *this;
}

HttpRequest& HttpRequest::with_json(std::string json) { return with_bytes(std::move(json), "application/json"); }

HttpRequest& HttpRequest::with_bytes(std::string bytes, std::string content_type) {
    // A request has one body: each of the body setters replaces what an earlier one stored.
    body = BytesBody{std::move(bytes), std::move(content_type)};
    return *this;
}

HttpRequest& HttpRequest::with_file(std::filesystem::path path, std::string content_type) {
    body = FileBody{std::move(path), std::move(content_type)};
    return *this;
}

HttpRequest& HttpRequest::with_multipart(MultipartBody form) {
    body = std::move(form);
    return *this;
}

HttpRequest& HttpRequest::with_range(std::uint64_t first, std::optional<std::uint64_t> last) {
    // Uses set, so a second call replaces the earlier range. Both ends are inclusive: 100 and 199
    // give "bytes=100-199", which is 100 bytes, and 500 alone gives "bytes=500-".
    headers.set("Range", last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first));
    return *this;
}

HttpRequest& HttpRequest::with_sink(std::shared_ptr<BodySink> body_sink) {
    sink = std::move(body_sink);
    return *this;
}

HttpRequest& HttpRequest::with_max_body_bytes(std::uint64_t cap) {
    // Zero is a real cap, not "unlimited": it refuses the first body byte.
    max_body_bytes = cap;
    return *this;
}

HttpRequest& HttpRequest::with_timeout(std::chrono::milliseconds limit) {
    // Zero does not mean "no limit": prepare_transfer raises anything below 1 ms to 1 ms. Leave
    // the field unset for no limit.
    timeout = limit;
    return *this;
}

HttpRequest& HttpRequest::with_connect_timeout(std::chrono::milliseconds limit) {
    connect_timeout = limit;
    return *this;
}

HttpRequest& HttpRequest::with_cancel(CancelToken token) {
    // Copies of a token share one flag, so the caller keeps a copy to cancel with.
    cancel = std::move(token);
    return *this;
}

HttpRequest& HttpRequest::with_progress(ProgressCallback callback) {
    on_progress = std::move(callback);
    return *this;
}

// ---- Statuses ----------------------------------------------------------------------------------

namespace {

// Must stay in ascending order of code, because the lookup is a binary search. The array size must
// match the rows: a larger one would append zero entries after 511 and break that order.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 62> kReasonPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

} // namespace

std::optional<std::string_view> http_reason_phrase(std::uint16_t status) {
    auto it = std::lower_bound(kReasonPhrases.begin(), kReasonPhrases.end(), status,
                               [](const auto& entry, std::uint16_t s) { return entry.first < s; });
    // lower_bound gives the first code not below `status`: 306 lands on 307 and yields none, while
    // 600 lands on the end, which must be tested before it is dereferenced.
    if (it == kReasonPhrases.end() || it->first != status) return std::nullopt;
    return it->second;
}

Status check_status(const HttpResponse& response) {
    // 399 and 600 both pass; 404 gives "HTTP status 404 Not Found for ...", and 499, which has no
    // phrase in the table, gives "HTTP status 499 for ...".
    if (response.status < 400 || response.status > 599) return ok();
    // The standard phrase, never the server's own wording, so that texts stay predictable.
    if (auto reason = http_reason_phrase(response.status)) {
        return AppError::http(fmt::format("HTTP status {} {} for {}", response.status, *reason,
                                          text::address_for_display(response.url)))
            .with_code(AppError::Code::HttpStatus, response.status);
    }
    return AppError::http(
               fmt::format("HTTP status {} for {}", response.status, text::address_for_display(response.url)))
        .with_code(AppError::Code::HttpStatus, response.status);
}

} // namespace pylo
