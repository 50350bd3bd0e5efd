#include "platform/http_transfer.h"

#include "platform/fs.h"
#include "records/address_text.h"
#include "records/text.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pylo::http_detail {

namespace {

constexpr long kMaxRedirects = 10;

// Methods whose request may be sent again without changing the outcome.
bool is_idempotent(HttpMethod method) {
    switch (method) {
    case HttpMethod::Get:
    case HttpMethod::Head:
    case HttpMethod::Put:
    case HttpMethod::Delete:
        return true;
    case HttpMethod::Post:
    case HttpMethod::Patch:
        return false;
    }
    return false;
}

// "scheme://host:port" of an absolute URL as libcurl reads it (default port filled in), or none.
std::optional<std::string> origin_of_handle(CURLU* url) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::string> origin;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = text::to_lower_ascii(scheme) + "://" + text::to_lower_ascii(host) + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return origin;
}

std::optional<std::string> origin_of(const std::string& url) {
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::optional<std::string> origin;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) origin = origin_of_handle(h);
    curl_url_cleanup(h);
    return origin;
}

// The origin a Location leads to, resolved against the address that sent it.
std::optional<std::string> resolve_redirect(const std::string& from, const std::string& location) {
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::optional<std::string> origin;
    if (curl_url_set(h, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)
        origin = origin_of_handle(h);
    curl_url_cleanup(h);
    return origin;
}

} // namespace

struct Transfer;

struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
};
struct CurlHeaders {
    curl_slist* list = nullptr;
    ~CurlHeaders() { curl_slist_free_all(list); }
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};
struct CurlMime {
    curl_mime* mime = nullptr;
    ~CurlMime() { curl_mime_free(mime); }
};
struct CurlString {
    char* s = nullptr;
    ~CurlString() { curl_free(s); }
};

// A file read while the body goes out (a FileBody or one file part of a form).
struct UploadSource {
    Transfer* transfer = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t size = 0;

    ~UploadSource() {
        if (file) std::fclose(file);
    }
};

struct Transfer {
    const HttpRequest& request;
    CURL* easy;

    // The response whose head is being read or whose body is arriving.
    HttpResponse response;
    std::optional<std::string> location;
    bool final_head = false; // the head of a 2xx response is complete
    bool sink_open = false;
    bool cancelled = false;
    bool retried = false;
    // How often the request went out (redirects followed and libcurl's re-sends included), and
    // whether a response head (a status line) came back since the last time.
    int sends = 0;
    bool answered = false;
    // libcurl was about to send an idempotent request again after a reused connection gave no
    // answer; on_prereq stopped that, and prepare_retry sends it on a new connection instead.
    bool resend_stopped = false;
    std::optional<AppError> local_error;

    std::optional<std::uint64_t> upload_size;
    std::uint64_t uploaded = 0;
    std::optional<TransferProgress> reported;

    std::vector<std::unique_ptr<UploadSource>> sources;
    char errbuf[CURL_ERROR_SIZE] = {};

    // What the easy handle points at while it runs.
    CurlUrl url;
    CurlMime mime;
    CurlHeaders headers;

    Transfer(const HttpRequest& r, CURL* e) : request(r), easy(e) {}

    bool should_stop() {
        if (request.cancel.is_cancelled()) cancelled = true;
        return cancelled;
    }

    void fail(AppError error) {
        if (!local_error) local_error = std::move(error);
    }

    // The failure of a request that is never sent again when its answer did not come: the
    // server may have done the work.
    AppError lost_answer(std::string_view cause) const {
        return AppError::http(
                   fmt::format("no answer to {} {} ({}); it may have been processed, so it is not sent again",
                               method_name(request.method), text::address_for_display(effective_url()),
                               cause))
            .with_code(AppError::Code::Transport);
    }

    void report_progress() {
        if (!request.on_progress) return;
        TransferProgress now;
        now.downloaded = response.body_bytes;
        now.download_total = response.content_length;
        now.uploaded = uploaded;
        now.upload_total = upload_size;
        if (reported && *reported == now) return;
        reported = now;
        try {
            request.on_progress(now);
        } catch (...) {
            // A throwing callback must not unwind through libcurl; the transfer goes on.
        }
    }

    // Guards a call into the sink: its exceptions must not unwind through libcurl either.
    template <typename F>
    bool sink_call(F&& f) {
        try {
            Status st = f();
            if (st.ok()) return true;
            fail(std::move(st).error());
        } catch (const std::exception& e) {
            fail(AppError::http(fmt::format("response body handler failed: {}", e.what())));
        } catch (...) {
            fail(AppError::http("response body handler failed"));
        }
        return false;
    }

    std::string effective_url() const {
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
        return request.url;
    }

    // A redirect of a request with a body stays within the request's origin: a 307 or 308 sends
    // the body again (a refresh token, a sign-in code), and Authorization never leaves the
    // origin either. Refusing sets the error and ends the transfer.
    bool redirect_allowed() {
        if (std::holds_alternative<NoBody>(request.body)) return true;
        auto target = resolve_redirect(effective_url(), *location);
        auto own = origin_of(request.url);
        if (target && own && *target == *own) return true;
        fail(AppError::http(
            fmt::format("redirect to {} refused: a request body is never sent to another origin",
                        text::address_for_display(*location))));
        return false;
    }

    // The head of a 2xx response is complete: check the announced length, open the sink.
    bool begin_body() {
        final_head = true;
        if (request.max_body_bytes && response.content_length && *response.content_length > *request.max_body_bytes) {
            fail(AppError::http(fmt::format("download exceeded {} bytes (Content-Length {})", *request.max_body_bytes,
                                            *response.content_length)));
            return false;
        }
        if (!request.sink) return true;
        HttpResponse head = response;
        head.url = effective_url();
        if (head.reason.empty()) head.reason = std::string(http_reason_phrase(head.status).value_or(""));
        if (!sink_call([&] { return request.sink->open(head); })) return false;
        sink_open = true;
        return true;
    }
};

namespace {

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    s = text::trim(s);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// ---- libcurl callbacks (all on the transfer's thread) -------------------------------------------

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.final_head) return n; // trailers after the body
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new response: an interim one (100 Continue), a redirect being followed, or the final.
        t.answered = true;
        t.response = HttpResponse{};
        t.location.reset();
        auto sp = line.find(' ');
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        std::string_view code = rest.substr(0, std::min<size_t>(3, rest.size()));
        if (auto v = parse_decimal(code); v && *v <= 999) t.response.status = static_cast<std::uint16_t>(*v);
        if (rest.size() > 3) t.response.reason = std::string(trim_ows(rest.substr(3)));
        return n;
    }
    if (line.empty()) {
        if (t.response.status >= 200 && t.response.status <= 299 && !t.begin_body()) return 0;
        if (t.response.status >= 300 && t.response.status <= 399 && t.location && !t.redirect_allowed())
            return 0;
        return n;
    }
    if (line.front() == ' ' || line.front() == '\t') return n; // obsolete line folding: dropped
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string name(line.substr(0, colon));
    std::string value(trim_ows(line.substr(colon + 1)));
    if (text::iequals_ascii(name, "Content-Length")) t.response.content_length = parse_decimal(value);
    if (text::iequals_ascii(name, "Location")) t.location = value;
    t.response.headers.add(std::move(name), std::move(value));
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t.should_stop()) return 0;
    const auto& cap = t.request.max_body_bytes;
    if (cap && (n > *cap || t.response.body_bytes > *cap - n)) {
        t.fail(AppError::http(fmt::format("download exceeded {} bytes", *cap)));
        return 0;
    }
    if (t.sink_open) {
        if (!t.sink_call([&] { return t.request.sink->write(std::string_view(data, n)); })) return 0;
    } else {
        t.response.body.append(data, n);
    }
    t.response.body_bytes += n;
    t.report_progress();
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.should_stop()) return 1;
    t.uploaded = static_cast<std::uint64_t>(std::max<curl_off_t>(ulnow, 0));
    if (!t.upload_size && ultotal > 0) t.upload_size = static_cast<std::uint64_t>(ultotal);
    t.report_progress();
    return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& src = *static_cast<UploadSource*>(user);
    if (src.transfer->should_stop()) return CURL_READFUNC_ABORT;
    const size_t got = std::fread(buffer, 1, size * count, src.file);
    if (got == 0 && std::ferror(src.file)) {
        src.transfer->fail(fs::io_error_errno(errno));
        return CURL_READFUNC_ABORT;
    }
    return got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto& src = *static_cast<UploadSource*>(user);
    std::clearerr(src.file);
    return fseeko(src.file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// Runs before every send of a request: its first, one after a redirect (an answer came), and
// libcurl's own re-send after a reused connection ended without a byte of answer. libcurl sends
// that one whatever the method (the connection may have been an idle one the server closed, but
// also one the server closed after the work), on the next kept connection, and the next, up to
// five times. It is refused: a request that may change the server's state fails, as it may have
// been processed; an idempotent one goes out once more on a new connection, through
// prepare_retry.
// libcurl's connections are opened close-on-exec: a program started meanwhile by a library of
// ours (the web view's helper processes), which closes nothing it inherits, would otherwise hold
// every connection open after we close it, so that the server never sees the close.
curl_socket_t on_open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_prereq(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    const bool resend = t.sends > 0 && !t.answered;
    ++t.sends;
    t.answered = false;
    if (!resend) return CURL_PREREQFUNC_OK;
    if (is_idempotent(t.request.method))
        t.resend_stopped = true;
    else
        t.fail(t.lost_answer("the connection closed before an answer"));
    return CURL_PREREQFUNC_ABORT;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    // Shared, not copied: the store is the client's, counted by reference.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
    return CURLE_OK;
}

// ---- Request set-up ----------------------------------------------------------------------------

bool is_loopback_host(std::string_view host) {
    if (text::iequals_ascii(host, "localhost")) return true;
    if (host == "[::1]") return true;
    in_addr v4{};
    const std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

Status check_url(CURLU* url, const std::string& text) {
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
    if (rc != CURLUE_OK)
        return AppError::http(
            fmt::format("invalid URL {}: {}", pylo::text::address_for_display(text), curl_url_strerror(rc)));
    CurlString scheme, host;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme.s, 0) != CURLUE_OK ||
        curl_url_get(url, CURLUPART_HOST, &host.s, 0) != CURLUE_OK) {
        return AppError::http(fmt::format("invalid URL {}: no host", pylo::text::address_for_display(text)));
    }
    const std::string s = text::to_lower_ascii(scheme.s);
    if (s == "https") return ok();
    if (s == "http") {
        if (is_loopback_host(host.s)) return ok();
        return AppError::http(fmt::format("plain http is allowed only to loopback hosts: {}",
                                          pylo::text::address_for_display(text)));
    }
    return AppError::http(
        fmt::format("unsupported URL scheme {}: {}", s, pylo::text::address_for_display(text)));
}

// A field name is an HTTP token.
bool valid_header_name(std::string_view name) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

bool valid_header_value(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Result<std::unique_ptr<UploadSource>> open_source(Transfer& t, const std::filesystem::path& path) {
    auto src = std::make_unique<UploadSource>();
    src->transfer = &t;
    src->file = std::fopen(path.c_str(), "rbe");
    if (!src->file) return fs::io_error_errno(errno);
    struct stat st {};
    if (fstat(fileno(src->file), &st) != 0) return fs::io_error_errno(errno);
    if (S_ISDIR(st.st_mode)) return fs::io_error_errno(EISDIR);
    src->size = static_cast<std::uint64_t>(st.st_size);
    return src;
}

template <typename V>
bool set(CURL* easy, CURLoption option, V value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

Status set_method_and_body(Transfer& t, CurlMime& mime) {
    CURL* easy = t.easy;
    const HttpRequest& req = t.request;
    const std::string method(method_name(req.method));
    const bool custom = req.method != HttpMethod::Post;
    if (req.method == HttpMethod::Head && !std::holds_alternative<NoBody>(req.body)) {
        return AppError::http("a HEAD request cannot carry a body");
    }

    if (std::holds_alternative<NoBody>(req.body)) {
        switch (req.method) {
        case HttpMethod::Get: set(easy, CURLOPT_HTTPGET, 1L); break;
        case HttpMethod::Head: set(easy, CURLOPT_NOBODY, 1L); break;
        case HttpMethod::Delete: set(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
        case HttpMethod::Post:
        case HttpMethod::Put:
        case HttpMethod::Patch:
            // An empty body with Content-Length: 0, as servers expect for these methods.
            set(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            set(easy, CURLOPT_POSTFIELDS, "");
            if (custom) set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
            t.upload_size = 0;
            break;
        }
        return ok();
    }
    if (const auto* bytes = std::get_if<BytesBody>(&req.body)) {
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->bytes.size()));
        set(easy, CURLOPT_POSTFIELDS, bytes->bytes.data());
        if (custom) set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        t.upload_size = bytes->bytes.size();
        return ok();
    }
    if (const auto* file = std::get_if<FileBody>(&req.body)) {
        PYLO_TRY_ASSIGN(auto src, open_source(t, file->path));
        const auto size = static_cast<curl_off_t>(src->size);
        set(easy, CURLOPT_READFUNCTION, on_read);
        set(easy, CURLOPT_READDATA, src.get());
        set(easy, CURLOPT_SEEKFUNCTION, on_seek);
        set(easy, CURLOPT_SEEKDATA, src.get());
        if (req.method == HttpMethod::Put) {
            set(easy, CURLOPT_UPLOAD, 1L);
            set(easy, CURLOPT_INFILESIZE_LARGE, size);
        } else {
            set(easy, CURLOPT_POST, 1L);
            set(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
            if (custom) set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        t.upload_size = src->size;
        t.sources.push_back(std::move(src));
        return ok();
    }
    const auto& form = std::get<MultipartBody>(req.body);
    mime.mime = curl_mime_init(easy);
    if (!mime.mime) return AppError::http("could not build the multipart form");
    for (const FormPart& part : form.parts) {
        curl_mimepart* p = curl_mime_addpart(mime.mime);
        if (!p) return AppError::http("could not build the multipart form");
        if (const auto* field = std::get_if<FormText>(&part)) {
            curl_mime_name(p, field->name.c_str());
            curl_mime_data(p, field->value.data(), field->value.size());
            continue;
        }
        const auto& file = std::get<FormFile>(part);
        PYLO_TRY_ASSIGN(auto src, open_source(t, file.path));
        curl_mime_name(p, file.name.c_str());
        const std::string filename = file.filename.empty() ? file.path.filename().string() : file.filename;
        curl_mime_filename(p, filename.c_str());
        curl_mime_type(p, file.content_type.empty() ? "application/octet-stream" : file.content_type.c_str());
        curl_mime_data_cb(p, static_cast<curl_off_t>(src->size), on_read, on_seek, nullptr, src.get());
        t.sources.push_back(std::move(src));
    }
    set(easy, CURLOPT_MIMEPOST, mime.mime);
    if (custom) set(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return ok();
}

Status set_headers(Transfer& t, CurlHeaders& headers) {
    const HttpRequest& req = t.request;
    for (const auto& [name, value] : req.headers.fields()) {
        if (!valid_header_name(name) || !valid_header_value(value)) {
            return AppError::http(fmt::format("invalid header field {}", name));
        }
        // "Name;" is libcurl's form for a field with an empty value.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) {
            return AppError::http("out of memory building the request headers");
        }
    }
    const std::string* content_type = nullptr;
    if (const auto* b = std::get_if<BytesBody>(&req.body)) content_type = &b->content_type;
    if (const auto* f = std::get_if<FileBody>(&req.body)) content_type = &f->content_type;
    if (content_type && !req.headers.contains("Content-Type")) {
        // "Content-Type:" removes the form type libcurl would otherwise add to a POST.
        headers.append(content_type->empty() ? "Content-Type:" : "Content-Type: " + *content_type);
    }
    // No 100-continue round trip: servers that ignore it would cost a second per upload.
    if (!req.headers.contains("Expect")) headers.append("Expect:");
    return ok();
}

// The failures worth repeating: time-outs (the stall abort included), name resolution,
// connection and TLS handshake failures, and failures while sending or receiving.
bool is_transport_failure(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

// The host and port of an address, for a message ("pylo.app", "127.0.0.1:8443").
std::string authority_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    return std::string(url);
}

// What the commonest transport failures mean, in words that name the other side, before the
// library's own (which alone say as little as "SSL connection timeout"); none for the others.
std::optional<std::string> transport_failure_words(CURLcode rc, std::string_view url) {
    const std::string host = authority_of(url);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return host + " did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "could not find " + host + ": no network, or no such name";
    case CURLE_COULDNT_CONNECT:
        return "could not connect to " + host;
    case CURLE_SSL_CONNECT_ERROR:
        return "could not open a secure connection to " + host;
    case CURLE_PEER_FAILED_VERIFICATION:
        return host + " did not prove its identity: its certificate is not trusted";
    default:
        return std::nullopt;
    }
}

AppError curl_failure(Transfer& t, CURLcode rc) {
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.location && t.response.status >= 300 && t.response.status <= 399) {
        return AppError::http(fmt::format("redirect to {} refused: only https redirects are followed",
                                          text::address_for_display(*t.location)));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.resend_stopped)
        return AppError::http("the connection closed before an answer").with_code(AppError::Code::Transport);
    std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    if (std::optional<std::string> said = transport_failure_words(rc, t.effective_url()))
        text = *said + " (" + text + ")";
    const bool no_answer = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
    if (no_answer && !t.answered && !is_idempotent(t.request.method)) return t.lost_answer(text);
    AppError error = AppError::http(std::move(text));
    if (is_transport_failure(rc)) return std::move(error).with_code(AppError::Code::Transport);
    return error;
}

} // namespace

Result<std::unique_ptr<Transfer, TransferDeleter>> prepare_transfer(CURL* easy, const ClientSetup& setup,
                                                                  const HttpRequest& request) {
    std::unique_ptr<Transfer, TransferDeleter> owned(new Transfer(request, easy));
    Transfer& t = *owned;
    if (t.should_stop()) return request_cancelled_error();

    if (!t.url.h) return AppError::http("out of memory parsing the URL");
    PYLO_TRY(check_url(t.url.h, request.url));

    const HttpClientOptions& options = *setup.options;
    set(easy, CURLOPT_CURLU, t.url.h);
    set(easy, CURLOPT_ERRORBUFFER, t.errbuf);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_SHARE, setup.share);
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.user_agent.empty()) set(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (const auto connect = request.connect_timeout.value_or(options.connect_timeout); connect.count() > 0) {
        set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    }
    if (options.stall_timeout.count() > 0) {
        const long seconds = static_cast<long>((options.stall_timeout.count() + 999) / 1000);
        set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(easy, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (request.timeout) set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(request.timeout->count(), 1)));
    if (setup.trust) {
        // Reading the system's bundle costs a connection tens of milliseconds (hundreds under the
        // sanitizers) on the transfer thread, where every other transfer waits for it: libcurl
        // loads nothing, and each connection takes the client's own store instead.
        set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        set(easy, CURLOPT_SSL_CTX_DATA, setup.trust);
    }
    if (request.bearer_token) {
        if (!valid_header_value(*request.bearer_token)) return AppError::http("invalid bearer token");
        set(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
        set(easy, CURLOPT_XOAUTH2_BEARER, request.bearer_token->c_str());
    }

    PYLO_TRY(set_method_and_body(t, t.mime));
    PYLO_TRY(set_headers(t, t.headers));
    set(easy, CURLOPT_HTTPHEADER, t.headers.list);

    set(easy, CURLOPT_HEADERFUNCTION, on_header);
    set(easy, CURLOPT_HEADERDATA, &t);
    set(easy, CURLOPT_WRITEFUNCTION, on_write);
    set(easy, CURLOPT_WRITEDATA, &t);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(easy, CURLOPT_XFERINFODATA, &t);
    set(easy, CURLOPT_PREREQFUNCTION, on_prereq);
    set(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    set(easy, CURLOPT_PREREQDATA, &t);
    if (!is_idempotent(request.method)) {
        // Sent once (on_prereq). A new connection keeps such a request clear of the idle
        // connections the server may have closed meanwhile; it is closed after the request, so
        // that such connections do not pile up idle.
        set(easy, CURLOPT_FRESH_CONNECT, 1L);
        set(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    return owned;
}

void TransferDeleter::operator()(Transfer* transfer) const { delete transfer; }

bool prepare_retry(Transfer& t, CURLcode result) {
    if (!is_idempotent(t.request.method)) return false;
    if (t.retried || t.cancelled || t.local_error || t.final_head || t.sink_open) return false;
    if (std::holds_alternative<MultipartBody>(t.request.body)) return false;
    if (t.resend_stopped) {
        // on_prereq stopped libcurl's re-send: the last send went out on a reused connection that
        // ended without an answer (after the redirects before it, if any: the request starts
        // again from its own address).
        if (result != CURLE_ABORTED_BY_CALLBACK) return false;
    } else {
        if (t.response.status != 0 || t.response.body_bytes != 0) return false;
        if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
        // Only a connection that was kept: a new one that gives no answer is the server's answer.
        long connects = -1;
        if (curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects != 0) return false;
    }
    for (auto& source : t.sources) {
        std::clearerr(source->file);
        if (fseeko(source->file, 0, SEEK_SET) != 0) return false;
    }
    t.retried = true;
    t.sends = 0;
    t.answered = false;
    t.resend_stopped = false;
    t.uploaded = 0;
    t.location.reset();
    t.response = HttpResponse{};
    t.errbuf[0] = '\0';
    set(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    return true;
}

bool should_stop(Transfer& transfer) { return transfer.should_stop(); }

void mark_cancelled(Transfer& transfer) { transfer.cancelled = true; }

Result<HttpResponse> finish_transfer(Transfer& t, std::optional<CURLcode> result, std::optional<AppError> failure) {
    const HttpRequest& request = t.request;
    std::optional<AppError> error;
    if (t.local_error) {
        error = std::move(t.local_error);
    } else if (t.cancelled) {
        error = request_cancelled_error();
    } else if (failure) {
        error = std::move(failure);
    } else if (!result) {
        error = AppError::http("the transfer ended without a result");
    } else if (*result != CURLE_OK) {
        error = curl_failure(t, *result);
    }
    if (!error && request.sink && t.response.is_success() && !t.final_head && !t.begin_body()) {
        error = std::move(t.local_error);
    }
    if (!error && t.sink_open) {
        if (t.sink_call([&] { return request.sink->close(); })) {
            t.sink_open = false;
        } else {
            error = std::move(t.local_error);
        }
    }
    if (error) {
        if (t.sink_open) request.sink->abort();
        return std::move(*error);
    }

    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse response = std::move(t.response);
    response.status = static_cast<std::uint16_t>(status);
    response.url = t.effective_url();
    response.resent = t.retried;
    if (response.reason.empty()) response.reason = std::string(http_reason_phrase(response.status).value_or(""));
    return response;
}

} // namespace pylo::http_detail
