/*
 * Turns a WorkerCall into an HTTP request and sends it. The machine id is trimmed and checked
 * first, then joined to the address if the call asks for it, and last set as a header beside the
 * bearer token, so a bad id or address ends the call before the client is reached.
 */
#include "work/worker/worker_requests.h"

#include "platform/http_client.h"
#include "records/address_text.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/managed_state.h"

#include <boost/url/parse.hpp>

namespace pylo {

Result<std::string> require_machine_id(const AppConfig& config) {
    std::string id = text::trimmed(config.machine_id);
    if (id.empty()) return AppError::config(std::string(kMachineIdMissingText));
    return id;
}

Result<std::string> machine_id_query_url(std::string_view url, std::string_view machine_id) {
    // The parse is a check and its result is dropped; the text goes on as given.
    if (!boost::urls::parse_absolute_uri(url))
        return AppError::invalid_input(fmt::format("invalid URL: {}", text::address_for_display(url)));
    return with_machine_id_query(url, machine_id);
}

boost::asio::awaitable<Result<HttpResponse>>
send_worker_call(AppHandle& app, const AppConfig& config, const std::string& access_token, WorkerCall call) {
    PYLO_CO_TRY_ASSIGN(std::string machine_id, require_machine_id(config));
    std::string url = service_url(config.api_url, call.path);
    if (call.query == MachineIdQuery::Add) {
        // Tested ahead of the address, so an id unfit for a header is reported even when the
        // address is bad too.
        PYLO_CO_TRY(machine_id_header_value(machine_id));
        PYLO_CO_TRY_ASSIGN(url, machine_id_query_url(url, machine_id));
    }
    HttpRequest request;
    request.method = call.method;
    request.url = std::move(url);
    request.with_bearer(access_token);
    // The query is already in place: only the header is added here.
    PYLO_CO_TRY(add_machine_identity(request, machine_id, MachineIdQuery::Omit));
    if (call.body) request.with_json(json_request_body(*call.body));
    co_return co_await app.state().http_client->async_send(std::move(request));
}

} // namespace pylo
