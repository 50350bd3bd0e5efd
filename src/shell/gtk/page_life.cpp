#include "shell/gtk/page_life.h"

#include "shell/gtk/main_thread.h"

#include <gtk/gtk.h>

#include <utility>

namespace pylo::shell {

namespace {

// The page's flush (see ui/src/main.tsx); a page without one has nothing to store.
constexpr const char* kPageFlush = "if (window.__pyloFlush) await window.__pyloFlush(); return null;";

constexpr const char* kReopenedNotice = "The page stopped and was opened again. A change being typed at that "
                                        "moment may not have been stored.";
constexpr const char* kStoppedNotice = "The page stopped three times within a minute and is not opened again. "
                                       "Try again, or quit Pylo.";

const char* end_reason(PageEnd why) {
    switch (why) {
    case PageEnd::ExceededMemoryLimit:
        return "it exceeded its memory limit";
    case PageEnd::TerminatedByApi:
        return "it was ended by the program";
    case PageEnd::Crashed:
        break;
    }
    return "it crashed";
}

// Runs `fn` once after `ms`, while `life` lasts.
guint run_after(guint ms, std::weak_ptr<int> life, std::function<void()> fn) {
    struct Timer {
        std::weak_ptr<int> life;
        std::function<void()> fn;
    };
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Timer*>(data);
            if (!t->life.expired()) t->fn();
            return G_SOURCE_REMOVE;
        },
        new Timer{std::move(life), std::move(fn)}, +[](gpointer data) { delete static_cast<Timer*>(data); });
}

} // namespace

PageLife::PageLife(PageSource source, PageLifeHandlers handlers, std::chrono::milliseconds release_delay)
    : source_(std::move(source)), handlers_(std::move(handlers)), release_delay_(release_delay) {}

PageLife::~PageLife() {
    cancel_release();
}

void PageLife::make() {
    if (window_) return;
    WebWindowHandlers window = handlers_.window;
    window.on_page_ended = [this](PageEnd why) { on_page_ended(why); };
    window.on_notice_action = [this](NoticeAction action) { on_notice_action(action); };
    Result<std::unique_ptr<WebWindow>> made =
        WebWindow::create(source_.window, source_.assets, source_.content_security_policy,
                          source_.font_style_sheet, std::move(window));
    if (!made.ok()) {
        if (handlers_.cannot_make) handlers_.cannot_make(made.error());
        return;
    }
    window_ = std::move(made).value();
    ++pages_made_;
    if (handlers_.made) handlers_.made(*window_);
}

void PageLife::present() {
    cancel_release();
    if (!window_) make();
    if (!window_) return;
    note_page();
    window_->present();
}

Status PageLife::show() {
    cancel_release();
    if (!window_) {
        make();
        // Not made: cannot_make has told the user (a module of another build) or ended the start.
        if (!window_) return ok();
        window_->present();
        return ok();
    }
    // A page not opened again after its ends is made once more when the user opens the window.
    if (stopped_) {
        stopped_ = false;
        ends_.clear();
        window_->hide_notice();
    }
    note_page();
    return window_->show();
}

Status PageLife::focus() {
    return window_ ? window_->focus() : ok();
}

Status PageLife::hide() {
    if (!window_) return ok();
    PYLO_TRY(window_->hide());
    schedule_release(release_delay_);
    return ok();
}

GtkWidget* PageLife::widget() const {
    return window_ ? window_->widget() : nullptr;
}

void PageLife::dispatch_event(std::string_view name, std::string payload_json) {
    if (window_) window_->dispatch_event(name, std::move(payload_json));
}

// The window is about to make a page when it has none.
void PageLife::note_page() {
    if (!window_->has_page()) ++pages_made_;
}

void PageLife::flush_then(std::function<void()> next) {
    if (flushing_) {
        after_flush_.push_back(std::move(next));
        return;
    }
    if (!has_page()) {
        next();
        return;
    }
    flushing_ = true;
    after_flush_.push_back(std::move(next));
    // Whichever comes first, the page's answer or the time limit, ends the flush; the other finds
    // it ended. What waits runs in the order asked, and may ask for another flush.
    auto done = std::make_shared<bool>(false);
    std::function<void()> finish = [this, done] {
        if (*done) return;
        *done = true;
        flushing_ = false;
        std::vector<std::function<void()>> waiting = std::move(after_flush_);
        after_flush_.clear();
        for (std::function<void()>& fn : waiting)
            fn();
    };
    std::weak_ptr<int> life = life_;
    window_->run_page_function(kPageFlush, [finish, life](bool, const std::string&) {
        if (!life.expired()) finish();
    });
    (void)run_after(kFlushLimitMs, life_, finish);
}

// ---- the web process's end ----------------------------------------------------------------

void PageLife::on_page_ended(PageEnd why) {
    const std::string ended = std::string("The page's web process ended (") + end_reason(why) + ")";
    const auto now = std::chrono::steady_clock::now();
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() > kEndsWindow)
        ends_.pop_front();
    if (!visible()) {
        // A hidden window has nothing to show: its next show makes the page.
        cancel_release();
        handlers_.log(ended + "; the hidden window's page was let go");
        return;
    }
    if (ends_.size() >= kEndsBeforeStop) {
        stopped_ = true;
        handlers_.log(ended + " for the third time within a minute; the page is not opened again");
        window_->show_notice(WindowNotice{.text = kStoppedNotice, .offer_try_again_and_quit = true});
        return;
    }
    handlers_.log(ended + "; the page was opened again");
    reopen();
    window_->show_notice(WindowNotice{.text = kReopenedNotice});
}

void PageLife::on_notice_action(NoticeAction action) {
    if (action == NoticeAction::Quit) {
        if (handlers_.quit) handlers_.quit();
        return;
    }
    stopped_ = false;
    ends_.clear();
    handlers_.log("The page is opened again");
    reopen();
}

void PageLife::reopen() {
    if (!window_) return;
    note_page();
    (void)window_->show();
}

// ---- the hidden page's release --------------------------------------------------------------

void PageLife::schedule_release(std::chrono::milliseconds delay) {
    cancel_release();
    release_timer_ = run_after(static_cast<guint>(delay.count()), life_, [this] {
        release_timer_ = 0;
        release_hidden_page();
    });
}

void PageLife::cancel_release() {
    if (release_timer_ != 0) g_source_remove(release_timer_);
    release_timer_ = 0;
}

// The page of a hidden window stores what it has not stored yet, then ends with its helper
// processes. A show meanwhile keeps it.
void PageLife::release_hidden_page() {
    if (!window_ || window_->visible() || !window_->has_page()) return;
    // The view ends from the event loop, never inside one of its own callbacks (the flush's
    // answer).
    flush_then([this, life = std::weak_ptr<int>(life_)] {
        post_to_main([this, life] {
            if (life.expired() || !window_ || window_->visible() || release_timer_ != 0) return;
            window_->release_page();
        });
    });
}

} // namespace pylo::shell
