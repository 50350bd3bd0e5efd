#pragma once
// Looking at and closing the program's top-level window on the X display, as a window manager
// would.

#include <array>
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

    // The window that `window` is a transient of (WM_TRANSIENT_FOR), or none.
    std::optional<unsigned long> transient_for(unsigned long window);
    // Whether the window's _NET_WM_STATE holds `state` (an atom name such as _NET_WM_STATE_MODAL).
    bool has_state(unsigned long window, const std::string& state);
    // Moves a top-level window, as a user dragging it would (there is no window manager).
    void move(unsigned long window, int x, int y);
    // The window's place and size on the screen: x, y, width, height.
    std::optional<std::array<int, 4>> geometry(unsigned long window);
    // Gives the window the keyboard focus and types `text` on it, then presses Return, through
    // the XTest extension (keys as a user presses them). Letters, digits and plain punctuation.
    bool type_line(unsigned long window, const std::string& text);
    // Gives the window the keyboard focus and presses Ctrl with `key` (a lower-case letter), as
    // type_line types.
    bool press_control(unsigned long window, char key);
    // Gives the window the keyboard focus and presses and releases `count` letter keys through
    // XTest without waiting between them: once this returns, the server has sent them all to the
    // window's client, which may not have read them yet.
    bool queue_key_presses(unsigned long window, int count);
    // Moves the pointer to the middle of the window and leaves it there, through XTest.
    bool rest_pointer_on(unsigned long window);
    // The same with Alt: a button's mnemonic in a dialog.
    bool press_alt(unsigned long window, char key);
    // The colour (red, green, blue, 0-255) the window shows at its point (x, y), or none when it
    // cannot be read (not viewable, outside it).
    std::optional<std::array<int, 3>> pixel(unsigned long window, int x, int y);
    // The window's WM_CLASS: its name and its class, or none.
    std::optional<std::array<std::string, 2>> wm_class(unsigned long window);

  private:
    void* display_ = nullptr;
};

} // namespace pylo::testing
