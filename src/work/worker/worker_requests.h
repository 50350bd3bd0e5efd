#pragma once
// The rules every request of the server worker to the service's /servers/ endpoints follows
// (all but the public slot count, which carries no credentials):
//   - the address is the settings' `apiUrl` without trailing '/' followed by the path;
//   - the machine id is the settings' `machineId` trimmed; a blank one refuses the request
//     before it is built, and one holding a control character is refused as the service
//     conventions do (auth/api.h), so a hand-edited setting can never split a header;
//   - `Authorization: Bearer` carries the account session's access token (never the worker
//     token), `x-pylo-machine-id` the machine id, and calls without a JSON body also carry the
//     form-encoded query member `machineId`;
//   - the reply's status is judged by the caller (its own 404 rule first, then
//     check_api_response); payloads are read from the envelope's `data`.
// Nothing here retries a request.

#include "auth/api.h"
#include "base/error.h"
#include "platform/http_message.h"
#include "records/app_config.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

inline constexpr std::string_view kMachineIdMissingText =
    "renderer machine id is missing; restart Pylo and try again";

// The settings' `machineId` trimmed of white space at both ends. Blank: kind Config,
// kMachineIdMissingText.
Result<std::string> require_machine_id(const AppConfig& config);

// with_machine_id_query on an address that must parse as an absolute URL; one that does not
// fails with kind InvalidInput "invalid URL: {url}" (the address as given).
Result<std::string> machine_id_query_url(std::string_view url, std::string_view machine_id);

// One worker request: method, path below the API base, how the machine id travels, and the
// JSON body (written compactly, keys in ascending order) when there is one.
struct WorkerCall {
    HttpMethod method = HttpMethod::Get;
    std::string path;
    MachineIdQuery query = MachineIdQuery::Add;
    std::optional<json::Value> body = std::nullopt;
};

// Builds the request of `call` from `config` (API base, machine id) and `access_token`, and
// sends it on the shared HTTP client. Returns the reply of any status; the caller judges it.
// Errors: kMachineIdMissingText (Config), "invalid URL: ..." (InvalidInput), a control
// character in the machine id (Http), a transport failure (Http). Nothing is sent on the first
// three.
boost::asio::awaitable<Result<HttpResponse>>
send_worker_call(AppHandle& app, const AppConfig& config, const std::string& access_token, WorkerCall call);

} // namespace pylo
