#pragma once
// The pickers' chooser on the desktop: GTK's native file chooser, which is GTK's own dialog (GTK 3
// goes through the desktop portal only when sandboxed or with GTK_USE_PORTAL=1, which nothing here
// sets). It is modal to the main window and runs in the program's own event loop, so the window
// keeps drawing while it is open. GTK thread only.

#include "shell/core/pickers.h"

#include <functional>
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace pylo::shell {

class DesktopFileChooser final : public FileChooser {
  public:
    // `parent` gives the main window at the time a chooser opens (null when it is gone).
    explicit DesktopFileChooser(std::function<GtkWidget*()> parent);
    ~DesktopFileChooser() override;

    void choose(PickRequest request, std::function<void(PickOutcome)> done) override;

  private:
    struct Open;
    std::function<GtkWidget*()> parent_;
    std::unique_ptr<Open> open_;
};

} // namespace pylo::shell
