#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace pylo::testing {

namespace {
Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

std::optional<std::string> title_of(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string out = name;
        XFree(name);
        return out;
    }
    return std::nullopt;
}
} // namespace

XDisplay::XDisplay() {
    // A busy server may refuse a connection for a moment; a loaded machine may be slow to serve
    // it. Tried for up to 20 s before the test reports that there is no display.
    for (int attempt = 0; attempt < 100 && !display_; ++attempt) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

XDisplay::~XDisplay() {
    if (display_) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> XDisplay::find_window(const std::string& title) {
    Display* d = dpy(display_);
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
    std::optional<unsigned long> found;
    for (unsigned int i = 0; i < count && !found; ++i)
        if (title_of(d, children[i]) == title) found = children[i];
    if (children) XFree(children);
    return found;
}

bool XDisplay::viewable(unsigned long window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return false;
    return attributes.map_state == IsViewable;
}

void XDisplay::request_close(unsigned long window) {
    Display* d = dpy(display_);
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

} // namespace pylo::testing
