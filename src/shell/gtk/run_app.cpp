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
#include "shell/core/start_failure.h"
#include "shell/core/start_limits.h"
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
#include "shell/gtk/page_life.h"
#include "shell/gtk/start_failure_dialog.h"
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
#include "state/settings_damage.h"
#include "state/snapshot.h"
#include "tools/render_platform.h"
#include "watch/watcher_stop.h"
#include "work/job/job_task.h"
#include "work/worker/connect_worker.h"
#include "work/worker/startup_sync.h"
#include "work/worker/worker_status.h"

#include <gtk/gtk.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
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

// A stop that says, on a line of its own after why, what the user can do about it; in a dialog
// too once the display is open.
[[noreturn]] void stop_with(const std::string& message, const std::string& advice) {
    (void)tell_start_failure(message, advice);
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

// The folders the state makes, for naming the one at fault when it could not be made.
std::optional<ProjectPaths> intended_project_paths() {
    std::optional<std::filesystem::path> roaming = platform::roaming_app_data_dir();
    std::optional<std::filesystem::path> local = platform::local_app_data_dir();
    if (!roaming || !local) return std::nullopt;
    return project_paths_under(*roaming, *local);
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

// Every way the program ends, and the route each takes to the exit: the page's flush first, or
// the quit at once. Only the quit at once serves an end after which GTK, GDK or WebKit must not
// run again; an end that takes the flush comes back through the event loop.
enum class EndRoute { FlushThenQuit, QuitNow };

enum class End {
    TrayQuit,        // the tray's Quit, Ctrl+Q, the Quit of the window's notice
    EndSignal,       // a session's end or `kill` (SIGTERM), Ctrl-C (SIGINT), a closed terminal (SIGHUP)
    WindowClosed,    // closed with close-to-tray off, decided after the close's own flush
    WindowDestroyed, // the window gone for good
    DisplayLost,     // the X display or the Wayland compositor gone: the page's web process goes with it
    HandOver,        // asked for by a task (the client installer's hand-over), with its exit code
    SecondStart,     // another instance runs: this start handed over to it, before making anything
};

struct EndRouteRow {
    End end;
    EndRoute route;
};

constexpr EndRouteRow kEndRoutes[] = {
    {End::TrayQuit, EndRoute::FlushThenQuit},    {End::EndSignal, EndRoute::FlushThenQuit},
    {End::WindowClosed, EndRoute::QuitNow},      {End::WindowDestroyed, EndRoute::QuitNow},
    {End::DisplayLost, EndRoute::QuitNow},       {End::HandOver, EndRoute::QuitNow},
    {End::SecondStart, EndRoute::QuitNow},
};

constexpr EndRoute route_of(End end) {
    for (const EndRouteRow& row : kEndRoutes)
        if (row.end == end) return row.route;
    return EndRoute::QuitNow;
}

class ShellApp final : public AppHandle {
  public:
    // The state comes later (set_state), before the event loop starts.
    ShellApp(std::unique_ptr<TaskRunner> tasks, std::vector<std::string> args)
        : args_(std::move(args)), tasks_(std::move(tasks)),
          tray_(TrayActions{
              .main_window = [this]() -> MainWindow* { return page_.get(); },
              .exit_process = [this](int code) { quit_now(code); },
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

    // Ends the program by the route kEndRoutes gives `end`. The flush's route goes on from the
    // event loop (an end asked for while one waits for its flush joins it); before start() there
    // is no page to flush and the quit runs at once. From the first end on, a further end signal
    // ends the program at once. GTK thread, but for DisplayLost, which runs on any thread.
    void end(End end, int code = 0) {
        if (route_of(end) == EndRoute::QuitNow || !started_ || !page_) quit_now(code);
        end_at_once_on_another_signal();
        if (ending_) return;
        ending_ = true;
        page_->flush_then([this, code] { quit_now(code); });
    }

    // The quit, once the state exists: the watcher stops, the worker's session is stopped, which
    // drops its socket at once (the service sees the connection end; it is told nothing more),
    // the log lines and snapshots queued so far reach the log file (for a few seconds at most),
    // then the process ends with its children and Wine's servers (end_process). Calls nothing of
    // GTK, GDK or WebKit: what it hands to the GTK thread never runs. The first caller ends the
    // process; a caller on another thread meanwhile waits for that end. Any thread.
    [[noreturn]] void quit_now(int code) {
        static std::atomic<bool> quitting{false};
        static std::atomic<pthread_t> quitter{};
        if (quitting.exchange(true)) {
            // The quit's own thread, reaching here again from within the quit, ends at once.
            if (pthread_equal(quitter.load(), pthread_self())) end_process(code);
            for (;;)
                ::pause();
        }
        quitter.store(pthread_self());
        if (pthread_equal(pthread_self(), gtk_thread_)) end_at_once_on_another_signal();
        if (state_) {
            try {
                (void)stop_auto_renderer_watcher(*this);
                if (std::optional<StopSignal> session = replace_worker_stop(*this, std::nullopt)) session->fire();
            } catch (const std::exception& e) { // a poisoned runtime: the quit goes on
                std::fprintf(stderr, "quit: %s\n", e.what());
            }
            (void)state_->writer().drain_for(std::chrono::seconds(3));
        }
        end_process(code);
    }

    void set_state(std::unique_ptr<ManagedState> state) { state_ = std::move(state); }
    // Whether the single-instance check found this start the only one.
    void set_only_instance(bool only) { only_instance_ = only; }
    const std::vector<std::string>& args() const { return args_; }

    Status emit(std::string_view event, const json::Value& payload) override {
        post_to_main([this, name = std::string(event), text = json::to_compact(payload)]() mutable {
            if (page_) page_->dispatch_event(name, std::move(text));
        });
        return ok();
    }

    Status request_exit(int exit_code) override {
        post_to_main([this, exit_code] { end(End::HandOver, exit_code); });
        return ok();
    }

    Status refresh_tray_menu() override {
        try {
            return tray_.refresh(*this);
        } catch (const std::exception& e) {
            return AppError::shell(e.what());
        }
    }

    // After the single-instance check. A start that shows its window builds it now and its page
    // starts loading, so the page's web process starts while the rest of the program does; one
    // started minimised to the tray makes neither until the window is first opened. Page
    // messages that come before start() wait for it.
    void open_window(AppContext context) {
        deps_.preference_sync = &preference_sync_;
        deps_.chooser = &chooser_;
        table_ = build_command_table(deps_);
        assets_ = context.assets;
        set_default_window_icon(assets_);
        page_ = std::make_unique<PageLife>(
            PageSource{.window = context.window,
                       .assets = assets_,
                       .content_security_policy = std::move(context.content_security_policy),
                       .font_style_sheet = std::move(context.font_style_sheet)},
            PageLifeHandlers{
                .window =
                    WebWindowHandlers{
                        .on_message = [this](std::string m, auto reply) { on_message(m, reply); },
                        .on_close_request = [this] { return on_close_request(); },
                        .on_destroyed = [this] { end(End::WindowDestroyed); },
                        .on_committed = [this] { on_page_committed(); },
                        // The page's life handles these.
                        .on_page_ended = nullptr,
                        .on_notice_action = nullptr,
                    },
                .log = [this](const std::string& line) { push_log(*this, line); },
                // Ctrl+Q does what the tray's Quit does.
                .made = [this](WebWindow& window) { add_window_shortcuts(window.widget(), [this] { end(End::TrayQuit); }); },
                .cannot_make =
                    [this](const AppError& error) {
                        if (window_module_of_other_build()) {
                            std::fprintf(stderr, "Pylo Desktop Client: %s\n", error.display().c_str());
                            refuse_window_module();
                            return;
                        }
                        stop_with("error while running Pylo Desktop Client: " + error.display(),
                                  "Install Pylo Desktop Client again.");
                    },
                .quit = [this] { end(End::TrayQuit); },
            },
            page_release_delay_for_tests().value_or(std::chrono::seconds(45)));
        if (!started_minimized(args_)) page_->make();
    }

    // The event loop has started: the window is shown (unless started minimised), then the setup
    // step, then the page's waiting messages are answered. Started minimised while no tray icon is
    // shown, the window is shown after all.
    void start() {
        if (page_->made()) page_->present();
        for (Status setup = setup_app(); !setup.ok(); setup = setup_app())
            go_on_after_setup_failure(setup.error());
        started_ = true;
        if (std::exchange(window_module_refusal_untold_, false)) refuse_window_module();
        if (!page_->made() && tray_.shown() == TrayShown::No) (void)page_->show();
        std::vector<PendingMessage> pending = std::move(pending_);
        for (PendingMessage& m : pending)
            on_message(m.message, m.reply);
        if (committed_before_start_) on_page_committed();
    }

  private:
    // The setup step fails when the tray icon cannot be made: its menu needs the settings, and
    // the icon the AppIndicator library. The user is told; a damaged config.json can be kept
    // under another name and the setup run again from the default settings, else the start ends.
    void go_on_after_setup_failure(const AppError& error) {
        const SetupFailure failure = describe_setup_failure(state_->paths, error);
        const std::string what = "Failed to setup app: error encountered during setup hook: " + error.display();
        if (tell_start_failure(what, failure.advice, failure.keep_settings_as) !=
            StartFailureChoice::StartWithDefaults)
            end_process(1);
        const std::filesystem::path& copy = *failure.keep_settings_as;
        if (Status aside = set_damaged_settings_aside(state_->paths, copy); !aside.ok())
            stop_with("Pylo Desktop Client could not keep the damaged settings file as " + copy.string() + ": " +
                          aside.error().display(),
                      "Move " + state_->paths.config_file.string() + " away by hand, then start again.");
        push_log(*this, "The settings file " + state_->paths.config_file.string() + " could not be read (" +
                            error.display() + "); it is kept as " + copy.string() +
                            " and Pylo starts with the default settings");
    }

    Status setup_app() {
        PYLO_TRY(tray_.create(*this, [this](TrayMenu menu) {
            return create_indicator_tray(
                std::move(menu), write_tray_icon(assets_),
                [this](const std::string& id) {
                    if (id == "quit") {
                        end(End::TrayQuit);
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
        apply_start_minimized(*this, args_, page_.get(), tray_.shown());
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
            !page_->visible()) {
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
    // ("keep running in tray"): the request is cancelled here and decided after the flush. Another
    // close while one waits for its flush is dropped.
    bool on_close_request() {
        if (!started_) {
            if (!decide_close()) end(End::WindowClosed);
            return true;
        }
        if (closing_) return true;
        closing_ = true;
        page_->flush_then([this] {
            closing_ = false;
            if (!decide_close()) end(End::WindowClosed);
        });
        return true;
    }

    // True keeps the window (hidden to the tray, or the close failed).
    bool decide_close() {
        if (!state_) return false;
        try {
            return handle_close_request(*this, *page_, notifier_, tray_.shown()) == CloseOutcome::Cancel;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "close: %s\n", e.what());
            return true;
        }
    }

    // The test hook runs once in each page the window makes.
    void on_page_committed() {
        if (!started_) {
            committed_before_start_ = true;
            return;
        }
        if (hooked_page_ != page_->pages_made() && page_->window()) {
            hooked_page_ = page_->pages_made();
            run_test_hook_if_requested(*page_->window(), hooked_page_);
        }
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

    std::unique_ptr<ManagedState> state_;
    std::vector<std::string> args_;
    std::unique_ptr<TaskRunner> tasks_;
    Tray tray_;
    WorkerPreferenceSync preference_sync_;
    DesktopFileChooser chooser_{[this]() -> GtkWidget* { return page_ ? page_->widget() : nullptr; }};
    CommandDependencies deps_;
    CommandTable table_;
    WebAssetTable assets_;
    DesktopNotifier notifier_;
    std::unique_ptr<PageLife> page_; // from open_window() on
    const pthread_t gtk_thread_ = pthread_self();
    int hooked_page_ = 0;
    struct PendingMessage {
        std::string message;
        std::function<void(std::string)> reply;
    };
    std::vector<PendingMessage> pending_;
    bool started_ = false;
    bool window_module_refusal_untold_ = false;
    bool only_instance_ = false;
    bool committed_before_start_ = false;
    bool closing_ = false;
    bool ending_ = false;
};

ShellApp* g_app = nullptr; // for the ends whose handlers take no data; never destroyed

// A fatal GLib message while the display is gone is the display's loss (WebKit's launcher stops
// with one when the web process it starts ends with the display): the quit at once, in place of
// GLib's abort. Any other message is written as GLib writes it. Any thread.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
    const GLogWriterOutput written = g_log_writer_default(level, fields, n_fields, nullptr);
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0 && g_app &&
        (x11_connection_gone() || wayland_connection_gone()))
        g_app->end(End::DisplayLost);
    return written;
}

// A session's end and `kill` (SIGTERM), Ctrl-C (SIGINT) and a closed terminal (SIGHUP) end the
// program as Ctrl+Q does (end_signals.h), from the event loop like any tray click. The display
// gone, X's or Wayland's, ends it at once, inside the call that found it gone.
void end_on_requests(ShellApp* app) {
    g_app = app;
    on_end_signals(+[] { g_app->end(End::EndSignal); });
    on_x11_display_lost(+[] { g_app->end(End::DisplayLost); });
    on_wayland_display_lost(+[] { g_app->end(End::DisplayLost); });
    g_log_set_writer_func(&write_log, nullptr, nullptr);
}

// One instance per user session: two would submit every replay twice and connect two workers
// under one machine id. A later start hands over to the running one (which brings its window
// forward) and ends before it makes anything of its own; one started minimised only ends.
// Without a session bus every start runs on its own. Runs before the event loop.
void hand_over_to_a_running_instance(ShellApp* app) {
    // A plain application: GTK's own (session manager, menus) would add 20 ms and serve nothing
    // here, as the window is not one of its windows. Lives as long as the process.
    GApplication* unique = g_application_new(kDesktopAppId, G_APPLICATION_DEFAULT_FLAGS);
    GError* register_error = nullptr;
    const bool registered = g_application_register(unique, nullptr, &register_error);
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
        app->end(End::SecondStart);
    }
    g_signal_connect(unique, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<ShellApp*>(data)->on_activated_again();
                     }),
                     app);
    app->set_only_instance(registered);
}

} // namespace

void run_app(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // GLib and WebKit abort where they run out of descriptors or address space: a session's limits
    // too low for them end the start here, with a word, before anything runs.
    raise_descriptor_limit();
    if (std::optional<std::string> shortfall = start_limits_shortfall(current_start_limits())) {
        if (gtk_init_check(&argc, &argv)) note_display_open();
        stop_with("error while running Pylo Desktop Client: the session's limits are too low", *shortfall);
    }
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
                      state_failure_advice(state.error(), intended_project_paths()));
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
    note_display_open();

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
    end_on_requests(app);
    hand_over_to_a_running_instance(app);
    options.snapshot_probes.tray_shown = [app] { return app->tray_shown(); };
    AppContext context = context_build.take();
    context.font_style_sheet = fonts_job.get();
    app->open_window(std::move(context));
    start_state();

    // The rest waits for the event loop, and there for what WebKit has to do first: while the
    // page's web process starts it needs this thread several times, and each of our steps taken
    // before would hold the page back by as long as the step. A state that cannot be made ends
    // the start.
    post_to_main_when_idle([app, take_state] {
        app->set_state(take_state());
        post_to_main_when_idle([app] { app->start(); });
    });
    gtk_main();
    // The event loop ends only through end_process; reaching here means it failed.
    stop_with("error while running Pylo Desktop Client: the event loop ended", "Start again.");
}

} // namespace pylo::shell
