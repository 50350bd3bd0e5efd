/*
 * Watches and drives windows on an X11 display from outside the program that owns them. The
 * methods share one connection, opened by the constructor and closed by the destructor. A caller
 * gets a window's id, for example from find_window, and hands it to the other methods; the id may
 * go stale at any time, so the queries answer false or nothing for a window that is gone. Keys are
 * faked through the XTEST extension and land in whichever window has the focus, so the typing
 * methods first raise and focus their target.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace pylo::testing {

namespace {
Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

// Xlib allocates the name, so it is copied and freed here. A window without a name gives nullopt,
// which equals no title in find_window.
std::optional<std::string> title_of(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string out = name;
        XFree(name);
        return out;
    }
    return std::nullopt;
}

// Presses `modifier` with `key` on the window, as a user would.
bool press_with_modifier(Display* d, unsigned long window, KeySym modifier, char key) {
    using namespace std::chrono_literals;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
    // XStringToKeysym wants the name of a symbol. For a letter or digit that is the character
    // itself, as a one-character string.
    const char name[2] = {key, 0};
    const KeyCode held = XKeysymToKeycode(d, modifier);
    const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name));
    // Keycode 0 means that no key of the current layout gives the symbol.
    if (held == 0 || code == 0) return false;
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    // XSync returns once the server has handled the focus request, but the program still has to
    // react to it. Keys sent too early could be lost.
    std::this_thread::sleep_for(300ms);
    XTestFakeKeyEvent(d, held, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    // The modifier is released last, so it covers the whole key press, and it must be released:
    // the server would otherwise treat it as held for later keys.
    XTestFakeKeyEvent(d, held, False, CurrentTime);
    XSync(d, False);
    return true;
}

} // namespace

XDisplay::XDisplay() {
    // A window may go at any moment (a chooser closes, a program ends): asking about one that is
    // gone is an answer ("not there"), not a reason for Xlib to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // A busy server may refuse a connection for a moment; a loaded machine may be slow to serve
    // it. Tried for up to 20 s before the test reports that there is no display.
    for (int attempt = 0; attempt < 100 && !display_; ++attempt) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

XDisplay::~XDisplay() {
    // The pointer is still null when all attempts to connect failed.
    if (display_) XCloseDisplay(dpy(display_));
}

// Looks at the root's direct children alone, so a window that a window manager has put inside a
// frame is not found by its own title. The title must match exactly; with several matches the
// lowest in the stacking order wins, as XQueryTree lists from bottom to top.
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
    // IsViewable needs the ancestors mapped as well: a mapped window inside an unmapped one does
    // not count.
    return attributes.map_state == IsViewable;
}

// Sends the message a window manager sends for the close button. The program decides what to do
// with it, so the window may stay or merely hide, and nothing has happened yet when this returns.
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
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

std::optional<unsigned long> XDisplay::transient_for(unsigned long window) {
    Window owner = 0;
    if (!XGetTransientForHint(dpy(display_), window, &owner) || owner == 0) return std::nullopt;
    return owner;
}

bool XDisplay::has_state(unsigned long window, const std::string& state) {
    Display* d = dpy(display_);
    Atom wanted = XInternAtom(d, state.c_str(), False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 atoms. A window without the property still gives Success but no data, hence
    // the second check.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) != Success ||
        !data)
        return false;
    bool found = false;
    // Xlib returns 32-bit format items as an array of longs, also where a long has 64 bits, so
    // they can be read as Atom.
    const Atom* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i)
        if (atoms[i] == wanted) found = true;
    XFree(data);
    return found;
}

void XDisplay::move(unsigned long window, int x, int y) {
    XMoveWindow(dpy(display_), window, x, y);
    XFlush(dpy(display_));
}

std::optional<std::array<int, 4>> XDisplay::geometry(unsigned long window) {
    Display* d = dpy(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent. Translating the window's own corner
    // gives the place on the screen: at (5, 20) in a frame at (100, 100) it yields (105, 120),
    // borders aside.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::array<int, 4>{x, y, attributes.width, attributes.height};
}

std::optional<std::array<int, 3>> XDisplay::pixel(unsigned long window, int x, int y) {
    Display* d = dpy(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    // In a window 100 wide, x may be 0 to 99. XGetImage raises an error for a point outside.
    if (x < 0 || y < 0 || x >= attributes.width || y >= attributes.height) return std::nullopt;
    // An unmapped or vanished window makes XGetImage fail with an X error: ignored here.
    XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    XImage* image = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // Makes a late error arrive while the ignoring handler is still installed; only then is the
    // previous one put back.
    XSync(d, False);
    XSetErrorHandler(previous);
    if (!image) return std::nullopt;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const auto channel = [&](unsigned long mask) {
        // An empty mask has no lowest set bit, so the search below would not end properly.
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1))
            ++shift;
        const unsigned long max = mask >> shift;
        // Scales the channel to 0..255 whatever its width. With mask 0xf800 the shift is 11 and
        // max is 31, so a field of 16 gives 16 * 255 / 31 = 131.
        return static_cast<int>(((value & mask) >> shift) * 255 / max);
    };
    return std::array<int, 3>{channel(attributes.visual->red_mask), channel(attributes.visual->green_mask),
                              channel(attributes.visual->blue_mask)};
}

bool XDisplay::type_line(unsigned long window, const std::string& text) {
    using namespace std::chrono_literals;
    Display* d = dpy(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    auto press = [&](KeySym sym) {
        KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) return false;
        // The symbol on the key's second level needs Shift held.
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        // On a layout where one key gives "a" and "A", the first level is "a": typing "A" finds a
        // different symbol there and so holds Shift.
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XSync(d, False);
        // A loaded machine: each key gets time to arrive before the next.
        std::this_thread::sleep_for(15ms);
        return true;
    };
    for (char c : text) {
        char name[2] = {c, 0};
        KeySym sym = XStringToKeysym(name);
        // Punctuation has symbol names of its own ("slash", not "/"), so the characters that paths
        // need are mapped by hand.
        if (c == '/') sym = XK_slash;
        else if (c == '.') sym = XK_period;
        else if (c == '-') sym = XK_minus;
        else if (c == '_') sym = XK_underscore;
        else if (c == ' ') sym = XK_space;
        // Stops at the first character that cannot be typed. Those before it stay typed, and
        // Return is not pressed.
        if (sym == NoSymbol || !press(sym)) return false;
    }
    std::this_thread::sleep_for(300ms);
    return press(XK_Return);
}

bool XDisplay::press_control(unsigned long window, char key) {
    return press_with_modifier(dpy(display_), window, XK_Control_L, key);
}

bool XDisplay::press_alt(unsigned long window, char key) {
    return press_with_modifier(dpy(display_), window, XK_Alt_L, key);
}

// Unlike type_line, leaves no pause between the keys, so they can pile up faster than the program
// handles them. A count of zero sends none and still returns true.
bool XDisplay::queue_key_presses(unsigned long window, int count) {
    using namespace std::chrono_literals;
    Display* d = dpy(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
    const KeyCode code = XKeysymToKeycode(d, XK_a);
    if (code == 0) return false;
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < count; ++i) {
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
    }
    XSync(d, False);
    return true;
}

bool XDisplay::rest_pointer_on(unsigned long window) {
    Display* d = dpy(display_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return false;
    const std::optional<std::array<int, 4>> place = geometry(window);
    if (!place) return false;
    // Aims at the middle in screen coordinates: a window at (100, 50) of 400 by 300 gets the
    // pointer at (300, 200).
    XTestFakeMotionEvent(d, DefaultScreen(d), (*place)[0] + (*place)[2] / 2, (*place)[1] + (*place)[3] / 2,
                         CurrentTime);
    XSync(d, False);
    return true;
}

std::optional<std::array<std::string, 2>> XDisplay::wm_class(unsigned long window) {
    XClassHint hint{};
    if (!XGetClassHint(dpy(display_), window, &hint)) return std::nullopt;
    // Instance name first, then class; a missing one becomes an empty string. Both are copied
    // before Xlib's strings are freed.
    std::array<std::string, 2> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

} // namespace pylo::testing
