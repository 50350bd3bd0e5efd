#pragma once
// The main window and its page through their life: the window made when it is first shown (or
// at the start), its page shown and hidden to the tray, let go a while after it was hidden and
// made again at the next show, flushed within a bound before the program closes or quits, and
// made again at once when its web process ends while the window is shown.
//
// Everything here runs on the GTK thread. The window, once made, lives as long as this object.

#include "base/error.h"
#include "shell/core/tray.h"
#include "shell/gtk/web_window.h"

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pylo::shell {

// What the window is made from.
struct PageSource {
    WindowSettings window;
    WebAssetTable assets;
    std::string content_security_policy;
    std::string font_style_sheet;
};

struct PageLifeHandlers {
    // Passed on to the window as they are (web_window.h); its on_page_ended and on_notice_action
    // are this object's own.
    WebWindowHandlers window;
    // A line for the program's log.
    std::function<void(const std::string& line)> log;
    // The window was made (its keyboard shortcuts are added here).
    std::function<void(WebWindow& window)> made;
    // The window could not be made (its module would not open); the program ends here.
    std::function<void(const AppError& error)> cannot_make;
    // The Quit of the notice that the page is not opened again.
    std::function<void()> quit;
};

class PageLife final : public MainWindow {
  public:
    // How many ends of the web process within kEndsWindow stop the reopening.
    static constexpr std::size_t kEndsBeforeStop = 3;
    static constexpr std::chrono::seconds kEndsWindow{60};
    // How long a flush may take before what waits for it runs anyway.
    static constexpr guint kFlushLimitMs = 2000;

    PageLife(PageSource source, PageLifeHandlers handlers, std::chrono::milliseconds release_delay);
    ~PageLife() override;
    PageLife(const PageLife&) = delete;
    PageLife& operator=(const PageLife&) = delete;

    // Makes the window and its page without showing it; the page starts loading. Once only.
    void make();
    // Shows the window for the first time, in front, making it first when there is none.
    void present();

    // MainWindow's: show() makes the window, or its page, when there is none, and keeps a page
    // hidden to the tray from being let go; hide() hides it and lets the page go a while later.
    Status show() override;
    Status focus() override;
    Status hide() override;

    bool made() const { return window_ != nullptr; }
    bool visible() const { return window_ && window_->visible(); }
    bool has_page() const { return window_ && window_->has_page(); }
    // The window, or null before it is made.
    WebWindow* window() const { return window_.get(); }
    GtkWidget* widget() const;
    // Counts the pages made so far; the first page is 1.
    int pages_made() const { return pages_made_; }

    // Runs `next` once the page has stored what the user changed and is not stored yet (a change
    // waiting for its pause, a field still being typed in), or after kFlushLimitMs when the page
    // does not answer by then; at once when there is no page. One asked while a flush is under way
    // runs after that flush, in the order asked.
    void flush_then(std::function<void()> next);
    bool flushing() const { return flushing_; }

    void dispatch_event(std::string_view name, std::string payload_json);

  private:
    void note_page();
    void on_page_ended(PageEnd why);
    void on_notice_action(NoticeAction action);
    void reopen();
    void schedule_release(std::chrono::milliseconds delay);
    void cancel_release();
    void release_hidden_page();

    PageSource source_;
    PageLifeHandlers handlers_;
    std::chrono::milliseconds release_delay_;
    std::unique_ptr<WebWindow> window_;
    int pages_made_ = 0;
    guint release_timer_ = 0;
    bool flushing_ = false;
    std::vector<std::function<void()>> after_flush_;
    // When the web process ended lately, for the stop after kEndsBeforeStop within kEndsWindow.
    std::deque<std::chrono::steady_clock::time_point> ends_;
    bool stopped_ = false; // no new page until the user asks for one
    // Ends with this object, so that a timer or an answer that comes after it only goes.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

} // namespace pylo::shell
