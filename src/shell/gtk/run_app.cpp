#include "shell/gtk/run_app.h"

#include "osu/osu_stable.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows_programs.h"
#include "records/json.h"
#include "shell/core/autostart.h"
#include "shell/core/commands.h"
#include "shell/core/desktop_identity.h"
#include "shell/core/main_window.h"
#include "shell/core/tray.h"
#include "shell/core/web_assets.h"
#include "shell/core/worker_preference_sync.h"
#include "shell/gtk/desktop_notifier.h"
#include "shell/gtk/embedded_assets.h"
#include "shell/gtk/end_signals.h"
#include "shell/gtk/file_chooser.h"
#include "shell/gtk/indicator_tray.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page_fonts.h"
#include "shell/gtk/task_runner.h"
#include "shell/gtk/test_hook.h"
#include "shell/gtk/test_service.h"
#include "shell/gtk/web_window.h"
#include "shell/gtk/window_shortcuts.h"
#include "shell/gtk/wayland_display.h"
#include "shell/gtk/x11_display.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/ordered_writer.h"
#include "state/runtime_state.h"
#include "state/secret_tasks.h"
#include "state/snapshot.h"
#include "tools/render_platform.h"
#include "work/job/job_task.h"
#include "work/worker/connect_worker.h"
#include "work/worker/startup_sync.h"
#include "work/worker/worker_status.h"

#include <gtk/gtk.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pylo::shell {

namespace {

[[noreturn]] void end_process(int code) {
    // No clean-up of our own: runtime threads may still be running, so static destructors must
    // not run under them. Only what the C library buffers is flushed. Every way out passes
    // here, and no renderer, test render or encoder may outlive the program: their process
    // groups end first, then Wine's server for the renderer's prefix with whatever it still
    // runs for us.
    platform::end_child_process_groups();
    platform::end_wine_servers();
    std::fflush(stdout);
    std::fflush(stderr);
    exit_process(code);
}

[[noreturn]] void stop_with(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(1);
}

// A stop that says, on a line of its own after why, what the user can do about it.
[[noreturn]] void stop_with(const std::string& message, const std::string& advice) {
    std::fprintf(stderr, "%s\n%s\n", message.c_str(), advice.c_str());
    end_process(1);
}

// Why GTK could not start: it needs a display, which a desktop session gives.
std::string display_failure() {
    const std::string x11 = platform::get_env("DISPLAY").value_or("");
    const std::string wayland = platform::get_env("WAYLAND_DISPLAY").value_or("");
    if (x11.empty() && wayland.empty())
        return "cannot open a display: start Pylo Desktop Client from a desktop session (DISPLAY or "
               "WAYLAND_DISPLAY is not set)";
    std::string named = wayland.empty() ? "" : "WAYLAND_DISPLAY=" + wayland;
    if (!x11.empty()) named += (named.empty() ? "DISPLAY=" : ", DISPLAY=") + x11;
    return "cannot open the display (" + named + "): check that the desktop session is still running and "
           "that this user may use its display, or start Pylo Desktop Client from within the session";
}

// What to do when the state cannot be made: its folders could not be found or made, or the
// HTTP client could not start.
std::string state_failure_advice(const AppError& error) {
    switch (error.kind()) {
    case AppError::Kind::Config:
        return "Set HOME (or XDG_CONFIG_HOME and XDG_DATA_HOME) to folders of this user, then start again.";
    case AppError::Kind::Io:
        return "Check that this user may create and write folders under XDG_CONFIG_HOME and XDG_DATA_HOME "
               "(default ~/.config and ~/.local/share) and that the disk has room, then start again.";
    case AppError::Kind::Http:
        return "Check that libcurl is installed (Debian: apt install libcurl4), then start again.";
    default:
        return "Start again; if it fails the same way, report the line above.";
    }
}

// What the shell is built from: the window, the page's policy and the stored assets.
struct AppContext {
    WindowSettings window;
    std::string font_style_sheet;
    std::string content_security_policy;
    WebAssetTable assets;
};

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the context on a thread of its own with an 8 MiB stack, while GTK starts.
class ContextBuild {
  public:
    explicit ContextBuild(ServiceEndpoints endpoints) : job_(std::make_unique<Job>()) {
        job_->endpoints = std::move(endpoints);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kContextStackBytes);
        int rc = pthread_create(&thread_, &attr, &ContextBuild::run, job_.get());
        pthread_attr_destroy(&attr);
        if (rc != 0)
            stop_with("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)),
                      "The system is short of memory or of threads for this user (ulimit -u, ulimit -v): "
                      "close other programs or raise the limits, then start again.");
    }

    // Waits for the context; a context that could not be built ends the program.
    AppContext take() {
        pthread_join(thread_, nullptr);
        if (!job_->ok) {
            std::fprintf(stderr,
                         "Pylo Desktop Client: creating the application context failed: %s; start again, and "
                         "if it fails the same way, build the program again (scripts/run.sh)\n",
                         job_->failure.c_str());
            end_process(101);
        }
        return std::move(job_->context);
    }

  private:
    struct Job {
        ServiceEndpoints endpoints;
        AppContext context;
        bool ok = false;
        std::string failure; // why it could not be built
    };

    static void* run(void* data) {
        auto* j = static_cast<Job*>(data);
        try {
            j->context.assets = embedded_web_assets();
            // The start page's own inline script (its early state request) is allowed by its
            // digest, and nothing else inline.
            const WebAsset* index = find_web_asset(j->context.assets, "/index.html");
            std::vector<std::string> inline_scripts =
                index ? inline_script_sources(index->bytes) : std::vector<std::string>{};
            j->context.content_security_policy =
                content_security_policy(j->endpoints.web_base_url, inline_scripts);
            j->ok = true;
        } catch (const std::exception& e) {
            j->ok = false;
            j->failure = e.what();
        }
        return nullptr;
    }

    std::unique_ptr<Job> job_;
    pthread_t thread_{};
};

// The tray icon's image: the page icon, written where the tray host can read it. None when
// there is no icon or no place for it.
std::optional<std::filesystem::path> write_tray_icon(WebAssetTable assets) {
    const WebAsset* icon = nullptr;
    for (const WebAsset& a : assets)
        if (a.path == "/logo-lg.png") icon = &a;
    if (!icon) return std::nullopt;
    // A folder only this user can write to, so that nobody else can swap the image or read
    // what we put there.
    std::filesystem::path base = platform::get_env("XDG_RUNTIME_DIR").value_or("");
    std::optional<std::filesystem::path> dir;
    if (base.empty() || !base.is_absolute())
        dir = platform::private_folder_in(platform::temp_dir(), "pylo-" + std::to_string(::getuid()));
    else
        dir = platform::private_folder_in(base, "pylo");
    if (!dir) return std::nullopt;
    if (!fs::write_file_atomic(*dir / "pylo-tray.png", icon->bytes, 0644, fs::Durability::Unsynced).ok())
        return std::nullopt;
    return dir;
}

void set_default_window_icon(WebAssetTable assets) {
    for (const WebAsset& a : assets) {
        if (a.path != "/logo-lg.png") continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(a.bytes.data()), a.bytes.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
        }
        g_object_unref(loader);
    }
}

class ShellApp final : public AppHandle {
  public:
    // The state comes later (set_state), before the event loop starts.
    ShellApp(std::unique_ptr<TaskRunner> tasks, std::vector<std::string> args)
        : args_(std::move(args)), tasks_(std::move(tasks)),
          tray_(TrayActions{
              .main_window = [this]() -> MainWindow* { return &main_window_; },
              .exit_process = [this](int code) { quit(code); },
              .start_auto_renderer =
                  [this](AppHandle& app) { spawn_start_auto_renderer_from_tray(*tasks_, app); },
              .connect_worker =
                  [this](AppHandle& app) { tasks_->spawn([&app] { return connect_worker_from_tray(app); }); },
              .disconnect_worker =
                  [this](AppHandle& app) {
                      tasks_->spawn([&app] { return disconnect_worker_from_tray(app); });
                  },
          }) {}

    ManagedState& state() override { return *state_; }

    // Every way out once the state exists: the worker's session is stopped, which drops its
    // socket at once (the service sees the connection end; it is told nothing more), the log
    // lines and snapshots queued so far reach the log file and the page (for a few seconds at
    // most), then the process ends with its children and Wine's servers (end_process).
    [[noreturn]] void quit(int code) {
        end_at_once_on_another_signal();
        if (state_) {
            try {
                if (std::optional<StopSignal> session = replace_worker_stop(*this, std::nullopt)) session->fire();
            } catch (const std::exception& e) { // a poisoned runtime: the quit goes on
                std::fprintf(stderr, "quit: %s\n", e.what());
            }
            (void)state_->writer().drain_for(std::chrono::seconds(3));
        }
        end_process(code);
    }

    // The ends asked of the program from outside (a signal, the display gone) take the tray's
    // Quit after the page's flush, as Ctrl+Q does; with no page there is nothing to store and the
    // quit runs at once. Before the state exists nothing runs that it would stop. A further
    // signal from now on ends the program at once. GTK thread.
    void quit_from_outside() {
        end_at_once_on_another_signal();
        if (state_ && started_ && window_ && window_->has_page()) {
            quit_after_page_flush();
            return;
        }
        quit_at_once_from_outside();
    }

    // The tray's Quit at once, without the page: a lost Wayland connection, after which GDK ends
    // the process at its next look at the connection. GTK thread.
    [[noreturn]] void quit_at_once_from_outside() {
        end_at_once_on_another_signal();
        if (state_) tray_.quit(*this);
        quit(0);
    }

    void set_state(std::unique_ptr<ManagedState> state) { state_ = std::move(state); }
    // Whether the single-instance check found this start the only one.
    void set_only_instance(bool only) { only_instance_ = only; }
    const std::vector<std::string>& args() const { return args_; }

    Status emit(std::string_view event, const json::Value& payload) override {
        post_to_main([this, name = std::string(event), text = json::to_compact(payload)]() mutable {
            if (window_) window_->dispatch_event(name, std::move(text));
        });
        return ok();
    }

    Status request_exit(int exit_code) override {
        post_to_main([this, exit_code] { quit(exit_code); });
        return ok();
    }

    Status refresh_tray_menu() override {
        try {
            return tray_.refresh(*this);
        } catch (const std::exception& e) {
            return AppError::shell(e.what());
        }
    }

    // Before the single-instance check. A start that shows its window builds it now and its page
    // starts loading, so the page's web process starts while the rest of the program does; one
    // started minimised to the tray makes neither until the window is first opened. Page
    // messages that come before start() wait for it.
    void open_window(AppContext context) {
        deps_.preference_sync = &preference_sync_;
        deps_.chooser = &chooser_;
        table_ = build_command_table(deps_);
        assets_ = context.assets;
        context_ = std::move(context);
        set_default_window_icon(assets_);
        if (!started_minimized(args_)) make_window();
    }

    // The event loop has started: the window is shown (unless started minimised), then the setup
    // step, then the page's waiting messages are answered. Started minimised while no tray icon is
    // shown, the window is shown after all.
    void start() {
        if (window_) window_->present();
        Status setup = setup_app();
        if (!setup.ok())
            stop_with("Failed to setup app: error encountered during setup hook: " + setup.error().display(),
                      setup_failure_advice(setup.error()));
        started_ = true;
        if (std::exchange(window_module_refusal_untold_, false)) refuse_window_module();
        if (!window_ && tray_.shown() == TrayShown::No) (void)open_main_window();
        std::vector<PendingMessage> pending = std::move(pending_);
        for (PendingMessage& m : pending)
            on_message(m.message, m.reply);
        if (committed_before_start_) on_page_committed();
    }

  private:
    // The setup step fails when the tray icon cannot be made: its menu needs the settings, and
    // the icon the AppIndicator library.
    std::string setup_failure_advice(const AppError& error) const {
        if (error.kind() == AppError::Kind::Shell)
            return "Check that the AppIndicator library is installed (Debian: apt install "
                   "libayatana-appindicator3-1), then start again.";
        return "The settings could not be read: mend " + state_->paths.config_file.string() +
               " or move it away to start with the default settings.";
    }

    Status setup_app() {
        PYLO_TRY(tray_.create(*this, [this](TrayMenu menu) {
            return create_indicator_tray(
                std::move(menu), write_tray_icon(assets_),
                [this](const std::string& id) {
                    if (id == "quit") {
                        quit_after_page_flush();
                        return;
                    }
                    try {
                        tray_.on_menu_event(*this, id);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "tray: %s\n", e.what());
                    }
                },
                [this](TrayShown shown) { on_tray_shown(shown); });
        }));
        // What a crash of an earlier run left running in the Wine prefix ends now, unless another
        // instance of the program may be using the prefix.
        if (only_instance_) state().wine().end_left_overs();
        sync_windows_autostart(*this);
        apply_start_minimized(*this, args_, &main_window_, tray_.shown());
        tasks_->spawn([this] { return open_secret_protection(*this); });
        tasks_->spawn([this] { return startup_sync(*this); });
        return ok();
    }

    // The desktop stopped (or started) showing the tray icon. A window hidden to a tray that is
    // gone has no way back, so it is shown again.
    void on_tray_shown(TrayShown shown) {
        TrayShown before = tray_.shown();
        tray_.set_shown(shown);
        if (before == TrayShown::Yes && shown == TrayShown::No && started_ &&
            !(window_ && window_->visible())) {
            push_log(*this, "The tray icon is no longer shown; showing the main window");
            tray_.show_main_window();
        }
        // The page says what closing the window does.
        if (before != shown && started_) emit_app_state(*this);
    }

  public:
    // Whether the desktop shows the tray icon. Any thread.
    bool tray_shown() const { return tray_.shown() == TrayShown::Yes; }

  public:
    // Another start of the program asked this one to come forward (it then ends itself).
    void on_activated_again() {
        push_log(*this, "Pylo was started again; showing the main window");
        tray_.show_main_window();
    }

  private:
    void on_message(const std::string& message, const std::function<void(std::string)>& reply) {
        if (!started_) {
            pending_.push_back(PendingMessage{message, reply});
            return;
        }
        std::optional<CommandCall> call = parse_command_message(message);
        if (!call) {
            reply(envelope_text(CommandReply::failure("invalid command message")));
            return;
        }
        std::string name = call->name;
        Dispatch handled =
            table_.dispatch(*this, *tasks_, name, std::move(call->args), [reply](CommandReply r) {
                // Task replies come from a runtime thread; the page is answered on the GTK thread.
                post_to_main([reply, text = envelope_text(r)] { reply(text); });
            });
        if (handled == Dispatch::NotHandled)
            reply(envelope_text(CommandReply::failure(command_not_found_text(name))));
    }

    // The page stores what the user changed first, so that closing reads the choice just made
    // ("keep running in tray"): the request is cancelled here and decided after the flush.
    bool on_close_request() {
        after_page_flush([this] {
            if (!decide_close()) quit(0);
        });
        return true;
    }

    // True keeps the window (hidden to the tray, or the close failed).
    bool decide_close() {
        try {
            return handle_close_request(*this, main_window_, notifier_, tray_.shown()) ==
                   CloseOutcome::Cancel;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "close: %s\n", e.what());
            return true;
        }
    }

    // The tray's Quit and Ctrl+Q, after the page's flush. One asked while a close waits for its
    // flush runs after that close.
    void quit_after_page_flush() {
        if (flushing_) {
            quit_waits_ = true;
            return;
        }
        after_page_flush([this] { quit_as_tray_does(); });
    }

    void quit_as_tray_does() {
        try {
            tray_.on_menu_event(*this, "quit");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quit: %s\n", e.what());
        }
    }

    // Runs `next` once the page has stored what the user changed and is not stored yet (a change
    // waiting for its pause, a field still being typed in), or after kPageFlushLimitMs when the
    // page does not answer by then. Another close while one waits is dropped (see
    // quit_after_page_flush for a quit). GTK thread.
    void after_page_flush(std::function<void()> next) {
        if (flushing_) return;
        if (!window_ || !window_->has_page() || !started_) {
            next();
            return;
        }
        flushing_ = true;
        auto pending = std::make_shared<std::function<void()>>(std::move(next));
        // Whichever comes first, the page's answer or the time limit, runs `next`; the other finds
        // it gone.
        std::function<void()> finish = [this, pending] {
            if (!*pending) return;
            std::function<void()> run = std::move(*pending);
            *pending = nullptr;
            flushing_ = false;
            run();
            if (quit_waits_) {
                quit_waits_ = false;
                quit_as_tray_does();
            }
        };
        window_->run_page_function(kPageFlush, [finish](bool, const std::string&) { finish(); });
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kPageFlushLimitMs,
            +[](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(finish)),
            +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // The page's flush (see ui/src/main.tsx); a page without one has nothing to store.
    static constexpr const char* kPageFlush = "if (window.__pyloFlush) await window.__pyloFlush(); return null;";
    static constexpr guint kPageFlushLimitMs = 2000;

    void on_page_committed() {
        if (!started_) {
            committed_before_start_ = true;
            return;
        }
        if (!test_hook_done_) {
            test_hook_done_ = true;
            run_test_hook_if_requested(*window_, pages_made_);
        }
    }

    // ---- the window and its page --------------------------------------------------------------

    // The window as the tray and the close handling see it: opening it makes the window or its
    // page when there is none, hiding it to the tray lets the page go a while later.
    class LazyMainWindow final : public MainWindow {
      public:
        explicit LazyMainWindow(ShellApp& app) : app_(app) {}
        Status show() override { return app_.open_main_window(); }
        Status focus() override { return app_.window_ ? app_.window_->focus() : ok(); }
        Status hide() override {
            if (!app_.window_) return ok();
            PYLO_TRY(app_.window_->hide());
            app_.release_page_later();
            return ok();
        }

      private:
        ShellApp& app_;
    };

    void make_window() {
        Result<std::unique_ptr<WebWindow>> made = WebWindow::create(
            context_.window, assets_, context_.content_security_policy, context_.font_style_sheet,
            WebWindowHandlers{
                .on_message = [this](std::string m, auto reply) { on_message(m, reply); },
                .on_close_request = [this] { return on_close_request(); },
                .on_destroyed = [this] { quit(0); },
                .on_committed = [this] { on_page_committed(); },
            });
        if (!made.ok() && window_module_of_other_build()) {
            std::fprintf(stderr, "Pylo Desktop Client: %s\n", made.error().display().c_str());
            refuse_window_module();
            return;
        }
        if (!made.ok())
            stop_with("error while running Pylo Desktop Client: " + made.error().display(),
                      "Install Pylo Desktop Client again.");
        window_ = std::move(made).value();
        page_made();
        // Ctrl+Q does what the tray's Quit does.
        add_window_shortcuts(window_->widget(), [this] { quit_after_page_flush(); });
    }

    // The window's module was replaced by another build's while the program ran (Pylo was
    // updated): the program goes on in the tray without a window until it is started again. Told
    // at every attempt to open the window; before the state exists (a start that shows its window),
    // told once the start has made it. Without a tray there is nothing to go on with.
    void refuse_window_module() {
        if (!state_) {
            window_module_refusal_untold_ = true;
            return;
        }
        push_log(*this, std::string(kUpdatedWhileRunningLog));
        notifier_.notify(kUpdatedWhileRunningTitle, kUpdatedWhileRunningBody);
        if (started_ && tray_.shown() == TrayShown::No)
            stop_with(std::string(kUpdatedWhileRunningLog), std::string(kUpdatedWhileRunningBody));
    }

    // A new page runs the test hook again.
    void page_made() {
        ++pages_made_;
        test_hook_done_ = false;
    }

    // Shows the window, making it, or its page, first when there is none. GTK thread.
    Status open_main_window() {
        cancel_page_release();
        if (!window_) {
            make_window();
            if (window_) window_->present();
            return ok();
        }
        if (!window_->has_page()) page_made();
        return window_->show();
    }

    // How long a page hidden to the tray lives on: a quick reopen finds it still there.
    std::chrono::milliseconds page_release_delay() const {
        return page_release_delay_for_tests().value_or(std::chrono::seconds(45));
    }

    void release_page_later() { schedule_page_release(page_release_delay()); }

    void schedule_page_release(std::chrono::milliseconds delay) {
        cancel_page_release();
        release_timer_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<ShellApp*>(data);
                self->release_timer_ = 0;
                self->release_hidden_page();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    void cancel_page_release() {
        if (release_timer_ != 0) g_source_remove(release_timer_);
        release_timer_ = 0;
    }

    // The page of a hidden window stores what it has not stored yet, then ends with its helper
    // processes. A flush under way (a quit) is waited for by trying again shortly.
    void release_hidden_page() {
        if (!window_ || window_->visible() || !window_->has_page()) return;
        if (flushing_) {
            schedule_page_release(std::chrono::milliseconds(kPageFlushLimitMs));
            return;
        }
        // The view ends from the event loop, never inside one of its own callbacks (the flush's
        // answer).
        after_page_flush([this] {
            post_to_main([this] {
                if (!window_ || window_->visible() || release_timer_ != 0) return;
                window_->release_page();
            });
        });
    }

    std::unique_ptr<ManagedState> state_;
    std::vector<std::string> args_;
    std::unique_ptr<TaskRunner> tasks_;
    Tray tray_;
    WorkerPreferenceSync preference_sync_;
    DesktopFileChooser chooser_{[this]() -> GtkWidget* { return window_ ? window_->widget() : nullptr; }};
    CommandDependencies deps_;
    CommandTable table_;
    WebAssetTable assets_;
    DesktopNotifier notifier_;
    AppContext context_;
    std::unique_ptr<WebWindow> window_;
    LazyMainWindow main_window_{*this};
    guint release_timer_ = 0;
    int pages_made_ = 0;
    struct PendingMessage {
        std::string message;
        std::function<void(std::string)> reply;
    };
    std::vector<PendingMessage> pending_;
    bool started_ = false;
    bool window_module_refusal_untold_ = false;
    bool only_instance_ = false;
    bool committed_before_start_ = false;
    bool test_hook_done_ = false;
    bool flushing_ = false;
    bool quit_waits_ = false;
};

ShellApp* g_app = nullptr; // for the display's loss, whose handler takes no data; never destroyed

// A session's end and `kill` (SIGTERM), Ctrl-C (SIGINT) and a closed terminal (SIGHUP) end the
// program as Ctrl+Q does (end_signals.h): the page's flush, then the tray's Quit. The quit runs
// from the event loop like any tray click. The connection to the X display gone ends it the same
// way; a Wayland connection gone, with the tray's Quit at once.
void quit_on_end_requests(ShellApp* app) {
    g_app = app;
    on_end_signals(+[] { g_app->quit_from_outside(); });
    on_x11_display_lost(+[] { g_app->quit_from_outside(); });
    on_wayland_display_lost(+[] { g_app->quit_at_once_from_outside(); });
}

} // namespace

void run_app(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    configure_page_script_engine();

    // The window's page starts loading before the state is made (on a thread of its own, while
    // the page's web process starts), as it needs none of it; the state opens the HTTP client's
    // library, which would only slow GTK's start if it were opened alongside. The font check
    // runs on a thread of its own from the start.
    ManagedStateOptions options = state_options_for_test_service();
    // What the snapshot shows of the osu!stable installation and the FFmpeg tools.
    options.snapshot_probes = SnapshotProbes{.osu_stable = osu_stable_snapshot, .ffmpeg_tools = ffmpeg_tools_snapshot};
    // The server worker, whose sessions run every accepted job as a render job.
    options.worker = make_render_worker_controller();
    const ServiceEndpoints endpoints = options.endpoints;
    std::future<Result<std::unique_ptr<ManagedState>>> state_job;
    auto start_state = [&state_job, &options] {
        state_job = std::async(std::launch::async, [options = std::move(options)]() mutable {
            return create_managed_state(std::move(options));
        });
    };
    std::future<std::string> fonts_job = std::async(std::launch::async, page_font_style_sheet);
    ContextBuild context_build(endpoints);
    // The session bus connection is made while GTK starts, and kept: the single-instance check
    // uses it.
    std::thread([] { (void)g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }).detach();
    auto take_state = [&state_job] {
        Result<std::unique_ptr<ManagedState>> state = state_job.get();
        if (!state.ok())
            stop_with("failed to initialize Pylo app state: " + state.error().debug(),
                      state_failure_advice(state.error()));
        return std::move(state).value();
    };

    // The window's X class, name and class alike, is the installed desktop entry's StartupWMClass
    // (GTK's start makes the class from the name with a capital letter: it is set after that).
    g_set_prgname(kDesktopAppId);
    g_set_application_name("Pylo Desktop Client");
    if (!gtk_init_check(&argc, &argv)) {
        // A state that cannot be made is told first, as when it was made before GTK.
        start_state();
        (void)take_state();
        stop_with("error while running Pylo Desktop Client: " + display_failure());
    }
    gdk_set_program_class(kDesktopAppId);

    Result<std::unique_ptr<TaskRunner>> tasks = start_runtime_tasks();
    if (!tasks.ok()) {
        start_state();
        (void)take_state();
        stop_with("error while running Pylo Desktop Client: " + tasks.error().display(),
                  "The system is short of memory or of threads for this user: close other programs, then "
                  "start again.");
    }

    // Lives until the process ends; never destroyed.
    auto* app = new ShellApp(std::move(tasks).value(), std::move(args));
    quit_on_end_requests(app);
    options.snapshot_probes.tray_shown = [app] { return app->tray_shown(); };
    AppContext context = context_build.take();
    context.font_style_sheet = fonts_job.get();
    app->open_window(std::move(context));
    start_state();

    // The rest waits for the event loop, and there for what WebKit has to do first: while the
    // page's web process starts it needs this thread several times, and each of our steps taken
    // before would hold the page back by as long as the step.
    //
    // One instance per user session: two would submit every replay twice and connect two workers
    // under one machine id. A later start hands over to the running one (which brings its window
    // forward) and ends before its own window is shown; one started minimised only ends. Without
    // a session bus every start runs on its own. A state that cannot be made ends any start.
    post_to_main_when_idle([app, take_state] {
        // A plain application: GTK's own (session manager, menus) would add 20 ms and serve nothing
        // here, as the window is not one of its windows.
        GApplication* unique = g_application_new(kDesktopAppId, G_APPLICATION_DEFAULT_FLAGS);
        GError* register_error = nullptr;
        const bool registered = g_application_register(unique, nullptr, &register_error);
        app->set_state(take_state());
        if (!registered) {
            std::fprintf(stderr, "Pylo Desktop Client: running without the single-instance check: %s\n",
                         register_error ? register_error->message : "unknown error");
            if (register_error) g_error_free(register_error);
        } else if (g_application_get_is_remote(unique)) {
            if (!started_minimized(app->args())) g_application_activate(unique);
            // This start shows no window: the launcher's startup notification (the desktop
            // entry's StartupNotify) ends now rather than at its time-out.
            gdk_notify_startup_complete();
            g_application_quit(unique);
            GDBusConnection* bus = g_application_get_dbus_connection(unique);
            if (bus) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            app->quit(0);
        }
        g_signal_connect(unique, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                             static_cast<ShellApp*>(data)->on_activated_again();
                         }),
                         app);
        app->set_only_instance(registered);
        post_to_main_when_idle([app] { app->start(); });
    });
    gtk_main();
    // The event loop ends only through end_process; reaching here means it failed.
    stop_with("error while running Pylo Desktop Client: the event loop ended", "Start again.");
}

} // namespace pylo::shell
