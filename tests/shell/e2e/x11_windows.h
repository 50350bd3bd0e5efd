#pragma once
// Looking at and closing the program's top-level window on the X display, as a window manager
// would.

#include <optional>
#include <string>

namespace pylo::testing {

class XDisplay {
  public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return display_ != nullptr; }

    // The first top-level window whose title is `title`, or none.
    std::optional<unsigned long> find_window(const std::string& title);
    // Whether the window is mapped and viewable.
    bool viewable(unsigned long window);
    // Sends WM_DELETE_WINDOW, the close request of a window manager.
    void request_close(unsigned long window);

  private:
    void* display_ = nullptr;
};

} // namespace pylo::testing
