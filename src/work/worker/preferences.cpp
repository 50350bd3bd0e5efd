#include "work/worker/preferences.h"

#include "auth/session.h"
#include "records/text.h"
#include "work/worker/registration.h"
#include "work/worker/worker_requests.h"

namespace pylo {

Result<json::Value> server_preferences_body(const AppConfig& config, std::string_view machine_id) {
    std::string name(kDefaultServerName);
    if (!text::is_blank(config.server_name)) {
        PYLO_TRY_ASSIGN(name, normalize_server_name(config.server_name));
    }
    json::Value body = json::Value::object();
    body.add("machineId", machine_id)
        .add("name", name)
        .add("showDiscordRendererRole", config.show_discord_renderer_role)
        .add("showGpuInStatusImage", config.show_gpu_in_status_image);
    return body;
}

boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const std::string& access_token,
                                                       const AppConfig& config) {
    PYLO_CO_TRY_ASSIGN(std::string machine_id, require_machine_id(config));
    PYLO_CO_TRY_ASSIGN(json::Value body, server_preferences_body(config, machine_id));
    WorkerCall call{.method = HttpMethod::Patch,
                    .path = "/servers/me",
                    .query = MachineIdQuery::Omit,
                    .body = std::move(body)};
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await send_worker_call(app, config, access_token, std::move(call)));
    PYLO_CO_TRY(co_await check_api_response(app, std::move(response)));
    co_return ok();
}

} // namespace pylo
