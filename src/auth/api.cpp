/*
 * Builds the addresses, headers and bodies of service calls and turns the status of a reply into a
 * verdict and an error. On the way out, an id is checked before it reaches the URL or a header,
 * and the reply limits are put on the request. On the way back, check_api_response asks
 * judge_reply_status for the verdict, and a 401 alone leads to a session refresh before the action
 * ends. No state is kept between calls, so everything a function needs comes in as an argument.
 */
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
    // The base loses its slashes and the path brings its own, so a base ending in "//" and the
    // path "/users/me" still meet in a single '/'.
    std::string url = trim_trailing_slashes(base);
    url += path;
    return url;
}

std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Without the cast a byte above 0x7F could be negative as a char, and the shift below
        // would index outside kHex.
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                     c == '-' || c == '.' || c == '_';
        if (plain) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High half first: '/' is 0x2F, so 2 and 15 give "%2F".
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

// ---- Requests ----------------------------------------------------------------------------------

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

Status add_machine_identity(HttpRequest& request, std::string_view machine_id, MachineIdQuery query) {
    PYLO_TRY_ASSIGN(std::string id, machine_id_header_value(machine_id));
    // The id has passed its check by now, so a refused one leaves the request unchanged. The query
    // has to be built before the next step moves the id away.
    if (query == MachineIdQuery::Add) request.url = with_machine_id_query(request.url, id);
    request.headers.set(std::string(kMachineIdHeader), std::move(id));
    return ok();
}

std::string json_request_body(const json::Value& body) { return json::to_compact(json::free_value(body)); }

// ---- Statuses and error texts ------------------------------------------------------------------

namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

} // namespace

std::string status_display(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status).value_or("<unknown status code>"));
}

std::optional<std::string> api_error_message(std::uint16_t status, std::string_view body) {
    // Ill-formed bytes are replaced before parsing, so that one bad byte in a message does not
    // cost the whole error text. A body that does not decode, or has no error member, gives none,
    // and the callers fall back to their own text.
    auto decoded = json::from_text<ApiErrorResponse>(text::to_valid_utf8(body));
    if (!decoded.ok() || !decoded->error) return std::nullopt;
    const ApiErrorBody& error = *decoded->error;
    std::string detail = error.code;
    if (!text::is_blank(error.message)) {
        detail += ": ";
        detail += error.message;
    }
    return fmt::format("{} {}: {}", status, http_reason_phrase(status).value_or("HTTP error"), detail);
}

ReplyJudgement judge_reply_status(std::uint16_t status, std::string_view body) {
    if (is_success(status)) return {};
    ReplyJudgement judgement;
    judgement.service_text = api_error_message(status, body);
    // No error is set for a 401: its text depends on how the refresh ends, so only the service
    // text travels on to session_rejected_error.
    if (status == 401) {
        judgement.verdict = ReplyVerdict::SessionRejected;
        return judgement;
    }
    judgement.verdict = ReplyVerdict::Refused;
    // Without a service text, 404 reads "404 Not Found" and a status with no phrase, such as 520,
    // reads "520 HTTP error".
    judgement.error = AppError::api(judgement.service_text.value_or(
        fmt::format("{} {}", status, http_reason_phrase(status).value_or("HTTP error"))));
    return judgement;
}

AppError session_rejected_error(SessionRefreshOutcome outcome, const std::optional<std::string>& service_text) {
    // After a renewal the service's text is dropped, since it describes the old token.
    if (outcome == SessionRefreshOutcome::Renewed) return AppError::auth("session refreshed; retry the action");
    return AppError::auth(service_text.value_or("session expired; log in again"));
}

boost::asio::awaitable<Result<HttpResponse>> check_api_response(HttpResponse response,
                                                                const ForcedSessionRefresh& refresh) {
    ReplyJudgement judgement = judge_reply_status(response.status, response.body);
    switch (judgement.verdict) {
    case ReplyVerdict::Passed: co_return std::move(response);
    // The dereference relies on judge_reply_status setting an error with every Refused verdict.
    case ReplyVerdict::Refused: co_return std::move(*judgement.error);
    case ReplyVerdict::SessionRejected: break;
    }
    Result<SessionRefreshOutcome> outcome = co_await refresh();
    if (!outcome.ok()) co_return std::move(outcome).error();
    co_return session_rejected_error(*outcome, judgement.service_text);
}

HttpRequest& with_service_reply_limits(HttpRequest& request) {
    request.with_max_body_bytes(kServiceReplyMaxBytes);
    // A request limited to 10 seconds keeps that; one with no limit or with five minutes gets 60
    // seconds.
    if (!request.timeout || *request.timeout > kServiceReplyDeadline)
        request.with_timeout(kServiceReplyDeadline);
    return request;
}

} // namespace pylo
