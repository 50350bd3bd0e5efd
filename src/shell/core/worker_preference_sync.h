#pragma once
// What saving the settings hands the server worker: its task that sends the worker preferences
// to the service (work/worker/preferences.h).

#include "shell/core/save_settings.h"

namespace pylo::shell {

class WorkerPreferenceSync final : public ServerPreferenceSync {
  public:
    void preferences_saved(AppHandle& app, const boost::asio::any_io_executor& executor, bool changed) override;
};

} // namespace pylo::shell
