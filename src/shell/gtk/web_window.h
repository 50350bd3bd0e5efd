#pragma once
// The main window: one GTK window holding one WebKit web view that shows the embedded web user
// interface from our own scheme (pylo://app), with the command bridge between page and program.
//
// Everything here runs on the GTK thread.
//
// The view uses an ephemeral web context of its own (nothing is written to the user's folders,
// and its helper processes end with it), may navigate only within our scheme, opens no other
// windows, and its bridge answers only pages of our scheme. The view may be released while the
// window is hidden and made again when it is shown; it goes by itself when its web process ends
// (on_page_ended). Who decides when: page_life.h.

#include "base/error.h"
#include "shell/core/tray.h"
#include "shell/core/web_assets.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace pylo::shell {

struct WindowSettings {
    std::string title = "Pylo";
    int width = 1180;
    int height = 760;
    int min_width = 760;
    int min_height = 640;
};

// Why the page's web process ended, as WebKit tells it.
enum class PageEnd { Crashed, ExceededMemoryLimit, TerminatedByApi };

// What the user chose on the window's notice (show_notice).
enum class NoticeAction { TryAgain, Quit };

struct WebWindowHandlers {
    // One page message (the text the page posted) and the way to answer it once, on the GTK
    // thread, with the reply envelope's text (copies share it: a later answer is dropped). One
    // never answered answers the page with undefined once the last copy goes, on any thread.
    std::function<void(std::string message, std::function<void(std::string)> reply)> on_message;
    // A close request; true cancels it.
    std::function<bool()> on_close_request;
    // The window is gone (it was closed for good).
    std::function<void()> on_destroyed;
    // A page's document was committed (its scripts are yet to run); called on every load.
    std::function<void()> on_committed;
    // The page's web process ended (killed, crashed, out of memory): the view and its page are
    // already gone (has_page() is false) and every answer owed to them goes with them; the window
    // stays. From the event loop, never inside WebKit's own callback.
    std::function<void(PageEnd why)> on_page_ended;
    // A button of the notice was pressed; the notice is hidden already. From the event loop.
    std::function<void(NoticeAction action)> on_notice_action;
};

// A line across the top of the window, above the page (or alone when there is none). With
// `offer_try_again_and_quit` it carries "Try again" and "Quit" buttons, else a close button.
struct WindowNotice {
    std::string text;
    bool offer_try_again_and_quit = false;
};

// Sets up how WebKit runs the page's script engine, for this process and the web processes it
// starts: without its just-in-time compilers. The interface's script is small and event-driven,
// and compiled code, the compilers' threads and their working memory would add about 8 MB to
// the program's processes. The programs the program starts do not inherit the setting; a
// setting the user made in the environment stays as it is. Call before any other thread starts
// (it changes the environment).
void configure_page_script_engine();

// The page's own background (the interface's --bg), shown by the window and the view before the
// page paints, so that no frame is drawn in the toolkit's default colour.
struct PageBackground {
    double red = 0x12 / 255.0;
    double green = 0x14 / 255.0;
    double blue = 0x18 / 255.0;
};

// The window lives in a module of its own (pylo-window.so, beside the program or in its lib/pylo
// folder), opened at the first create() and kept open: the program does not load WebKit and its
// libraries until a window is first made. The module's WebWindow is made and ended on the GTK
// thread, with the program's own C++ library.
class WebWindow : public MainWindow {
  public:
    // Builds the window and its view, and starts loading the start page. The window is not shown
    // yet (see present()): the page's web process starts meanwhile.
    // `user_style_sheet`, when not empty, is added to the page's own (see page_fonts.h).
    // A Shell error when the window's module cannot be opened, or is of another build than the
    // program (see window_module_of_other_build()).
    static Result<std::unique_ptr<WebWindow>> create(const WindowSettings& settings, WebAssetTable assets,
                                                     std::string content_security_policy,
                                                     std::string user_style_sheet, WebWindowHandlers handlers);
    ~WebWindow() override = default;

    // Shows the window for the first time, in front.
    virtual void present() = 0;

    // show() (MainWindow's) makes the page again when it was released.

    // Shown on the desktop (not hidden to the tray).
    virtual bool visible() const = 0;

    // Whether the view and its page exist (they do from create() until release_page()).
    virtual bool has_page() const = 0;
    // Ends the view, its page and the page's helper processes (its web context is the page's own);
    // the window stays. The address the page was on (its section) is kept, and the next page opens
    // on it. Any answer still owed to the page is dropped with it.
    virtual void release_page() = 0;

    // Shows `notice` in place of the one shown, if any; hide_notice() takes it away.
    virtual void show_notice(const WindowNotice& notice) = 0;
    virtual void hide_notice() = 0;

    // Calls window.__pyloDispatch(name, payload) in the page, both passed as arguments (never as
    // script text). Dropped when the page has not installed its dispatcher yet, or there is none.
    virtual void dispatch_event(std::string_view name, std::string payload_json) = 0;

    // Runs `body` as the body of an async function in the page and hands over its result as JSON
    // text, or the error's text.
    virtual void run_page_function(const std::string& body,
                                   std::function<void(bool ok, std::string text)> done) = 0;

    virtual GtkWidget* widget() const = 0;
};

// Whether the last create() failed because the only window module found is of another build than
// this program (Pylo was updated while it ran): none was opened, and none of another build ever
// is. GTK thread.
bool window_module_of_other_build();

// The module's one entry point, looked up by this name.
using MakeWebWindow = WebWindow* (*)(const WindowSettings& settings, WebAssetTable assets,
                                     std::string content_security_policy, std::string user_style_sheet,
                                     WebWindowHandlers handlers);
inline constexpr const char* kMakeWebWindowSymbol = "pylo_make_web_window";

} // namespace pylo::shell
