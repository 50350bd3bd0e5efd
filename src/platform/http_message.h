#pragma once
// What goes into and comes out of the shared HTTP client (http_client.h): requests with their
// bodies, responses, header fields, cancellation, progress and streamed response bodies.

#include "base/error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pylo {

enum class HttpMethod : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(HttpMethod method);

// Header fields in the order given. Names compare without regard to ASCII case; values are kept
// as given (a request refuses values holding CR, LF or NUL when it is sent).
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    void add(std::string name, std::string value);
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first field of that name.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

// ---- Request bodies ----------------------------------------------------------------------------

struct NoBody {};

// Bytes held in memory (a JSON text, a built upload). `content_type` goes out as Content-Type
// unless the request's headers set one; empty sends none.
struct BytesBody {
    std::string bytes;
    std::string content_type;
};

// A file read from disk while it is sent, never loaded whole. Its size at the start of the
// request is the Content-Length. A file that cannot be opened fails the request (kind Io) before
// anything is sent.
struct FileBody {
    std::filesystem::path path;
    std::string content_type;
};

// multipart/form-data. Text parts carry no content type; file parts are streamed from disk with
// their file name (the path's last component when empty) and content type
// (application/octet-stream when empty).
struct FormText {
    std::string name;
    std::string value;
};
struct FormFile {
    std::string name;
    std::filesystem::path path;
    std::string filename;
    std::string content_type;
};
using FormPart = std::variant<FormText, FormFile>;
struct MultipartBody {
    std::vector<FormPart> parts;
};

using RequestBody = std::variant<NoBody, BytesBody, FileBody, MultipartBody>;

// ---- Cancellation and progress ------------------------------------------------------------------

// A flag shared by its copies. Cancelling aborts a running transfer within about a tenth of a
// second, and a transfer not yet started ends before it connects; either way the request fails
// with kind Http and kRequestCancelledText. Any thread.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true, std::memory_order_release); }
    bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline constexpr std::string_view kRequestCancelledText = "request cancelled";

// The error of a request that ended because it was cancelled: Http, kRequestCancelledText,
// code Cancelled.
AppError request_cancelled_error();

// True for the error of a request that ended because its CancelToken (or the awaiting
// coroutine) was cancelled.
bool is_cancelled_error(const AppError& error);

// Totals are none while unknown. `downloaded` counts the final response's body only (not the
// bodies of redirects followed on the way).
struct TransferProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> download_total;
    std::uint64_t uploaded = 0;
    std::optional<std::uint64_t> upload_total;

    bool operator==(const TransferProgress&) const = default;
};

// Called on the client's transfer thread, each time a count changes. It must
// be quick and must not call back into the client; it hops to another executor itself when it
// needs to (post to the runtime, or only store into an atomic).
using ProgressCallback = std::function<void(const TransferProgress&)>;

// ---- Responses ---------------------------------------------------------------------------------

struct HttpResponse {
    std::uint16_t status = 0;
    // From the status line ("Not Found"); the standard phrase of the status when the line had
    // none (HTTP/2 never has one); empty for a status without a standard phrase.
    std::string reason;
    HttpHeaders headers;
    // The Content-Length the response announced, when it announced one.
    std::optional<std::uint64_t> content_length;
    // The body, unless a BodySink received it (statuses 200 to 299 with a sink).
    std::string body;
    // Bytes of the final response's body received, whoever kept them.
    std::uint64_t body_bytes = 0;
    // The address that answered, after redirects.
    std::string url;
    // Whether this answers the request's second send: an idempotent request whose first send, on
    // a kept connection, ended without an answer goes out once more on a new connection. The
    // server may have done the first send's work already (a DELETE then finds nothing to delete).
    bool resent = false;

    bool is_success() const { return status >= 200 && status <= 299; }
};

// Receives the body of a response with a status of 200 to 299 as it arrives (the bodies of
// other statuses are kept in HttpResponse::body, so that their error texts can be read).
// Called in order, never two at once: open() once when the response head has arrived (before
// any body byte, also for an empty body) and write() for each piece, on the client's transfer
// thread (so they must not wait long: every transfer shares that thread); close() at the end,
// on the thread where the request completes (see http_client.h), where flushing a file is fine.
// An error returned by any of them aborts the transfer, and the request fails with that error
// unchanged. When the transfer fails after a successful open() (an error of the connection, of
// the sink itself, the size cap, cancellation), abort() is called instead of close().
class BodySink {
public:
    virtual ~BodySink() = default;
    // `head` holds everything but the body.
    virtual Status open(const HttpResponse& head) = 0;
    virtual Status write(std::string_view piece) = 0;
    virtual Status close() = 0;
    virtual void abort() noexcept {}
};

// What a file sink does with what it wrote when the transfer fails.
enum class PartialFile : std::uint8_t { Remove, Keep };

// A sink that creates (or truncates) `path` when the head of a successful response arrives,
// writes every piece to it and flushes it at the end. Nothing is created for a response that
// fails before its head (connection, TLS, status other than 2xx, announced length above the
// cap). On failure after creation the file is removed (PartialFile::Remove; a failing removal
// is ignored) or kept with what it holds (PartialFile::Keep). File errors are kind Io.
std::shared_ptr<BodySink> file_sink(std::filesystem::path path, PartialFile on_failure = PartialFile::Remove);

// ---- Requests ----------------------------------------------------------------------------------

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    // Absolute; https, or http to a loopback host only (127.0.0.0/8, ::1, localhost).
    std::string url;
    // Sent as given after the client's defaults; a field named like a default replaces it
    // (User-Agent, Content-Type).
    HttpHeaders headers;
    // Sent as "Authorization: Bearer {token}" to the request's own origin only, never after a
    // redirect to another scheme, host or port.
    std::optional<std::string> bearer_token;
    RequestBody body;

    // Where the body of a 2xx response goes; none keeps it in HttpResponse::body.
    std::shared_ptr<BodySink> sink;
    // The largest body accepted, for every status. A 2xx response that announces a larger
    // Content-Length fails before its sink is opened ("download exceeded {cap} bytes
    // (Content-Length {n})"); otherwise the piece that would cross the cap is refused and the
    // request fails with "download exceeded {cap} bytes", so a sink never holds more than the
    // cap. Both are kind Http; a body of exactly the cap is accepted.
    std::optional<std::uint64_t> max_body_bytes;
    ProgressCallback on_progress;
    CancelToken cancel;
    // A limit on the whole request, body included; none by default (large downloads). The
    // client's connect time-out and stall abort apply in any case.
    std::optional<std::chrono::milliseconds> timeout;
    // Replaces the client's connect time-out for this request (a connection it reuses has no
    // connect step).
    std::optional<std::chrono::milliseconds> connect_timeout;

    static HttpRequest get(std::string url);
    static HttpRequest post(std::string url);
    static HttpRequest put(std::string url);

    HttpRequest& with_header(std::string name, std::string value);
    HttpRequest& with_bearer(std::string token);
    // A JSON text, sent with Content-Type: application/json.
    HttpRequest& with_json(std::string json);
    HttpRequest& with_bytes(std::string bytes, std::string content_type);
    HttpRequest& with_file(std::filesystem::path path, std::string content_type);
    HttpRequest& with_multipart(MultipartBody form);
    // Range: bytes={first}-{last}, or bytes={first}- without a last byte.
    HttpRequest& with_range(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt);
    HttpRequest& with_sink(std::shared_ptr<BodySink> body_sink);
    HttpRequest& with_max_body_bytes(std::uint64_t cap);
    HttpRequest& with_timeout(std::chrono::milliseconds limit);
    HttpRequest& with_connect_timeout(std::chrono::milliseconds limit);
    HttpRequest& with_cancel(CancelToken token);
    HttpRequest& with_progress(ProgressCallback callback);
};

// ---- Statuses ----------------------------------------------------------------------------------

// The standard reason phrase of `status` ("Not Found"), or none for a status without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

// The client's status check: kind Http "HTTP status {status} {reason} for {url}" (the address
// shown without its query, text::address_for_display) for a status
// from 400 to 599; every other status passes.
Status check_status(const HttpResponse& response);

} // namespace pylo
