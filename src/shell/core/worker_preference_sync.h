#pragma once
// What saving the settings needs of the session and the server worker, served by the session
// code and the worker's service requests.

#include "shell/core/save_settings.h"

namespace pylo::shell {

class WorkerPreferenceSync final : public ServerPreferenceSync {
  public:
    boost::asio::awaitable<Result<std::optional<std::string>>> ensure_fresh_session(AppHandle& app) override;
    boost::asio::awaitable<Result<bool>> refresh_renderer_registered(AppHandle& app,
                                                                     const std::string& token) override;
    boost::asio::awaitable<Status> sync_server_preferences(AppHandle& app, const AppConfig& config,
                                                           const std::string& token) override;
};

} // namespace pylo::shell
