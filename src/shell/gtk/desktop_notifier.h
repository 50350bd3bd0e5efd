#pragma once
// Desktop notifications through libnotify (opened on the first notification).

#include "shell/core/main_window.h"

namespace pylo::shell {

class DesktopNotifier : public Notifier {
  public:
    // Nothing is opened yet: the first notification registers the program with the
    // notification service.
    DesktopNotifier();
    // Shows a notification with a title and a body and nothing else; a missing notification
    // service, a libnotify that cannot be loaded or any other failure is ignored.
    void notify(std::string_view title, std::string_view body) override;
};

} // namespace pylo::shell
