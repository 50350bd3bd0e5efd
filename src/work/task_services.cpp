/*
 * Forwards each call to the program state behind the stored handle, keeping nothing of its own, so
 * copies of the services are interchangeable.
 */
#include "work/task_services.h"

#include "platform/runtime.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"

namespace pylo {

void TaskServices::log(std::string_view message) const {
    push_log(*app_, message);
}

HttpClient& TaskServices::http() const {
    return *app_->state().http_client;
}

const ProjectPaths& TaskServices::paths() const {
    return app_->state().paths;
}

const ServiceEndpoints& TaskServices::endpoints() const {
    return app_->state().endpoints;
}

boost::asio::awaitable<Result<AppConfig>> TaskServices::load_settings() const {
    // The lambda captures the state's address, not `this`, so the file work doesn't depend on this
    // small handle, which may be a temporary, still existing when it runs.
    return run_blocking([state = &app_->state()] { return load_config(*state); });
}

boost::asio::awaitable<Result<RendererLaunch>>
TaskServices::prepare_renderer_launch(std::filesystem::path renderer) const {
    return RendererLaunch::prepare(*app_, std::move(renderer));
}

} // namespace pylo
