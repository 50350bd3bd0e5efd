#include "auth/api.h"

#include "records/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pylo {

// ---- Addresses ---------------------------------------------------------------------------------

std::string trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

std::string service_url(std::string_view base, std::string_view path) {
    std::string url = trim_trailing_slashes(base);
    url += path;
    return url;
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string with_machine_id_query(std::string_view url, std::string_view machine_id) {
    std::string out(url);
    out.push_back(url.find('?') == std::string_view::npos ? '?' : '&');
    out += "machineId=";
    out += form_encode(machine_id);
    return out;
}

// ---- Headers -----------------------------------------------------------------------------------

std::string bearer_value(std::string_view access_token) {
    std::string value = "Bearer ";
    value += access_token;
    return value;
}

Result<std::string> machine_id_header_value(std::string_view machine_id) {
    std::string_view id = text::trim(machine_id);
    // What an HTTP header value may not hold: the C0 controls but tab, and DEL.
    bool unsafe = std::any_of(id.begin(), id.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    if (unsafe) return AppError::http(fmt::format("builder error: invalid value for header {}", kMachineIdHeader));
    return std::string(id);
}

// ---- Statuses and error texts ------------------------------------------------------------------

namespace {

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

static_assert(std::is_sorted(kReasonPhrases.begin(), kReasonPhrases.end()));

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
    auto it = std::lower_bound(kReasonPhrases.begin(), kReasonPhrases.end(), status,
                               [](const auto& entry, std::uint16_t s) { return entry.first < s; });
    if (it == kReasonPhrases.end() || it->first != status) return std::nullopt;
    return it->second;
}

std::string status_display(std::uint16_t status) {
    return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

std::optional<std::string> api_error_message(std::uint16_t status, std::string_view body) {
    auto decoded = json::from_text<ApiErrorResponse>(text::to_valid_utf8(body));
    if (!decoded.ok() || !decoded->error) return std::nullopt;
    const ApiErrorBody& error = *decoded->error;
    std::string detail = error.code;
    if (!text::is_blank(error.message)) {
        detail += ": ";
        detail += error.message;
    }
    return fmt::format("{} {}: {}", status, reason_phrase(status).value_or("HTTP error"), detail);
}

ReplyJudgement judge_reply_status(std::uint16_t status, std::string_view body) {
    if (is_success(status)) return {};
    ReplyJudgement judgement;
    judgement.service_text = api_error_message(status, body);
    if (status == 401) {
        judgement.verdict = ReplyVerdict::SessionRejected;
        return judgement;
    }
    judgement.verdict = ReplyVerdict::Refused;
    judgement.error = AppError::api(judgement.service_text.value_or(
        fmt::format("{} {}", status, reason_phrase(status).value_or("HTTP error"))));
    return judgement;
}

AppError session_rejected_error(SessionRefreshOutcome outcome, const std::optional<std::string>& service_text) {
    if (outcome == SessionRefreshOutcome::Renewed) return AppError::auth("session refreshed; retry the action");
    return AppError::auth(service_text.value_or("session expired; log in again"));
}

} // namespace pylo
