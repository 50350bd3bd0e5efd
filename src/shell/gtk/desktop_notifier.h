#pragma once
// Desktop notifications through libnotify.

#include "shell/core/main_window.h"

namespace pylo::shell {

class DesktopNotifier : public Notifier {
  public:
    // Registers the program with the notification service; never fails.
    DesktopNotifier();
    // Shows a notification with a title and a body and nothing else; a missing notification
    // service or any other failure is ignored.
    void notify(std::string_view title, std::string_view body) override;
};

} // namespace pylo::shell
