#pragma once
// What every call to the service has in common: addresses from the configured base URLs, the
// account's bearer token, this PC's machine identity, the reply envelope and the error texts of
// a refused reply. Each call site builds its own request and reads its own reply with these.
//
// Calling order of one service call:
//   1. load the settings once and take `apiUrl` (or `frontendUrl`); address = service_url(base, path);
//   2. build the request: bearer token for account calls, machine identity for registration calls,
//      a compact JSON body with its keys in ascending order;
//   3. give it the reply limits (with_service_reply_limits) and send it through the shared HTTP
//      client;
//   4. judge the status before the body (check_api_response, or the caller's own checks followed
//      by the HTTP client's status check);
//   5. decode the body with decode_reply<envelope> and take `data`.
//
// Everything here is pure and may run on any thread at the same time.

#include "platform/http_client.h"
#include "records/api_envelope.h"
#include "records/json.h"
#include "base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

// ---- Addresses ---------------------------------------------------------------------------------

// `text` without its trailing '/' characters (only '/': blanks and backslashes stay).
std::string trim_trailing_slashes(std::string_view text);

// The base without trailing '/' followed by `path` (which starts with '/' and may carry a query).
std::string service_url(std::string_view base, std::string_view path);

// application/x-www-form-urlencoded encoding of one value: letters, digits and "*-._" stay,
// a blank becomes '+', every other byte %XX (upper-case hex).
std::string form_encode(std::string_view value);

// Appends the query member `machineId` with the form-encoded id, after '?' or, when the address
// already has a query, after '&'.
std::string with_machine_id_query(std::string_view url, std::string_view machine_id);

// ---- Requests ----------------------------------------------------------------------------------
//
// Account calls carry the access token as the request's bearer token (HttpRequest::with_bearer:
// "Authorization: Bearer {token}", sent to the request's own origin only). Sign-in, refresh
// and public requests carry none.

inline constexpr std::string_view kMachineIdHeader = "x-pylo-machine-id";

// The machine id as sent in x-pylo-machine-id and the `machineId` query: trimmed of white
// space. An id that still holds a control character (CR and LF among them) is refused, kind
// Http, so that a hand-edited setting can never add a header or split the request. A blank id
// is the caller's to refuse, with its own text, before any request.
Result<std::string> machine_id_header_value(std::string_view machine_id);

enum class MachineIdQuery : std::uint8_t { Add, Omit };

// Marks a request about this PC's renderer registration: the header x-pylo-machine-id with the
// trimmed id and, with MachineIdQuery::Add, the query member `machineId` appended to the URL.
// Fails like machine_id_header_value, leaving the request unchanged.
Status add_machine_identity(HttpRequest& request, std::string_view machine_id, MachineIdQuery query);

// A request body of a service call: the object written compactly with its members in ascending
// byte order of their keys, at every level.
std::string json_request_body(const json::Value& body);

// ---- Reply limits ------------------------------------------------------------------------------
//
// A JSON reply of the service is read whole into memory, so it gets a size cap, and the whole
// exchange a deadline, so that neither a huge reply nor a server that drips its bytes can hold a
// task (and its memory) for ever. Downloads and uploads of files keep their own rules.

inline constexpr std::uint64_t kServiceReplyMaxBytes = 16ull * 1024 * 1024;
inline constexpr std::chrono::seconds kServiceReplyDeadline{60};

// Sets the cap (a larger reply fails with the HTTP client's "download exceeded ..." error) and
// the deadline (unless the request already has a shorter one) on a service call.
HttpRequest& with_service_reply_limits(HttpRequest& request);

// ---- Statuses and error texts ------------------------------------------------------------------

// "404 Not Found"; "520 <unknown status code>" for a status without a reason phrase. The form
// that texts showing the HTTP client's status use. Reason phrases are always the standard ones
// (http_reason_phrase), never the text a server put on its status line.
std::string status_display(std::uint16_t status);

// The service's own text for a failed reply: "{status} {reason}: {code}: {message}" (or ending
// with the code when the message is blank), or none when `body` is not the service's error
// record. `body` is the reply's body as received; ill-formed UTF-8 in it reads as U+FFFD.
std::optional<std::string> api_error_message(std::uint16_t status, std::string_view body);

// The verdict on a reply's status, reached before its body is decoded.
enum class ReplyVerdict : std::uint8_t {
    Passed,          // 200 to 299: go on and decode the body
    SessionRejected, // 401: the session code forces one refresh, then ends the action
    Refused,         // any other status: the action ends with `error`
};

struct ReplyJudgement {
    ReplyVerdict verdict = ReplyVerdict::Passed;
    // api_error_message of a failed reply (none also when it passed).
    std::optional<std::string> service_text;
    // Refused only: kind Api, the service's text or "{status} {reason}" ("HTTP error" in the
    // reason's place for a status without one).
    std::optional<AppError> error;
};

ReplyJudgement judge_reply_status(std::uint16_t status, std::string_view body);

// How the forced refresh after a 401 ended.
enum class SessionRefreshOutcome : std::uint8_t {
    Renewed, // a new token pair is stored
    Cleared, // the session could not be renewed and is gone
};

// The Auth error that ends an action refused with 401 once the forced refresh is over:
// "session refreshed; retry the action" when renewed; otherwise the service's text, or
// "session expired; log in again" when it sent none.
AppError session_rejected_error(SessionRefreshOutcome outcome, const std::optional<std::string>& service_text);

// Forces one refresh of the desktop session after the service rejected its access token, and
// says how it ended; its error ends the action unchanged. The session code supplies it (it also
// writes the log line and holds the refresh lock); it runs on the awaiting coroutine.
using ForcedSessionRefresh = std::function<boost::asio::awaitable<Result<SessionRefreshOutcome>>()>;

// The common reaction to the reply of an authenticated call, before its body is decoded: a
// reply of 200 to 299 comes back untouched; 401 calls `refresh` once and ends with
// session_rejected_error (or the refresh's error); any other status ends with the Api error of
// judge_reply_status. The failed request is never sent again.
boost::asio::awaitable<Result<HttpResponse>> check_api_response(HttpResponse response,
                                                                const ForcedSessionRefresh& refresh);

} // namespace pylo
