#include "shell/core/tray.h"

#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/runtime_state.h"
#include "support/recording_app.h"

#include <gtest/gtest.h>

namespace pylo::shell {
namespace {

// Records every menu the tray was given.
class RecordingTrayIcon : public TrayIcon {
  public:
    // Borrows the vector, which belongs to the fixture and has to outlive the icon.
    explicit RecordingTrayIcon(std::vector<TrayMenu>* menus) : menus_(menus) {}
    Status set_menu(TrayMenu menu) override {
        menus_->push_back(std::move(menu));
        return ok();
    }

  private:
    std::vector<TrayMenu>* menus_;
};

// Notes each request in order, and can be told to fail them all.
class FakeWindow : public MainWindow {
  public:
    Status show() override { return record("show"); }
    Status focus() override { return record("focus"); }
    Status hide() override { return record("hide"); }
    std::vector<std::string> calls;
    bool fail = false;

  private:
    Status record(const char* what) {
        // Noted before the failure is decided, so a failed request still counts as made.
        calls.push_back(what);
        if (fail) return AppError::shell("window unavailable");
        return ok();
    }
};

// Drops the item ids, which keeps the case table short; the ids are compared once, on the last
// menu.
std::vector<std::string> labels(const TrayMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu)
        out.push_back(item.label);
    return out;
}

class TrayTest : public ::testing::Test {
  protected:
    // The callbacks read the fixture's members when they are called, not when they are built, so a
    // test can take the window away later by changing window_available.
    TrayTest()
        : app(box),
          tray(TrayActions{
              .main_window = [this]() -> MainWindow* { return window_available ? &window : nullptr; },
              .exit_process = [this](int code) { exit_codes.push_back(code); },
              .start_auto_renderer = [this](AppHandle&) { tasks.push_back("start_auto_renderer"); },
              .connect_worker = [this](AppHandle&) { tasks.push_back("connect_worker"); },
              .disconnect_worker = [this](AppHandle&) { tasks.push_back("disconnect_worker"); },
          }) {}

    // Goes through modify_config, so the values land in the stored settings that a refresh reads.
    void configure(std::string user_id, std::string registered_user_id, bool is_server) {
        ASSERT_TRUE(modify_config(app.state(), [&](AppConfig& c) {
                        c.user_id = user_id;
                        c.registered_user_id = registered_user_id;
                        c.is_server = is_server;
                        return ok();
                    }).ok());
    }
    // The lock is given up on return, before the test asks the tray to refresh.
    void set_statuses(WatcherStatus watcher, WorkerConnectionStatus worker) {
        auto runtime = app.state().runtime.lock();
        runtime->watcher_status = watcher;
        runtime->worker_status = worker;
    }
    void create() {
        ASSERT_TRUE(tray.create(app,
                                [this](TrayMenu menu) -> Result<std::unique_ptr<TrayIcon>> {
                                    // The first menu reaches the factory and later ones reach
                                    // set_menu. Both end up in the same vector, so its size counts
                                    // every menu given out.
                                    menus.push_back(std::move(menu));
                                    return std::unique_ptr<TrayIcon>(
                                        std::make_unique<RecordingTrayIcon>(&menus));
                                })
                        .ok());
    }

    testing::Sandbox box;
    testing::RecordingApp app;
    FakeWindow window;
    bool window_available = true;
    std::vector<int> exit_codes;
    std::vector<std::string> tasks;
    std::vector<TrayMenu> menus;
    StopReceiver stop_receiver;
    // Declared last and so destroyed first, while the window and vectors its callbacks refer to
    // still exist.
    Tray tray;
};

TEST_F(TrayTest, MenuMirrorsAccountWatcherAndWorker) {
    using W = WatcherStatus;
    using K = WorkerConnectionStatus;
    // A blank user id leaves only Open and Quit. The watcher item reads Stop while Starting or
    // Running and Start while Stopped or in Error. The worker item needs is_server and a
    // registered id equal to the user id, and reads Disconnect while Connecting or Connected.
    struct Case {
        std::string user_id, registered_user_id;
        bool is_server;
        W watcher;
        K worker;
        std::vector<std::string> labels;
    };
    const std::vector<std::string> signed_out = {"Open Pylo", "Quit"};
    // The ids are trimmed before they are compared: ` abc ` matches `abc`, and a tab with an
    // ideographic space (U+3000) counts as blank. Case matters, so `ABC` does not match `abc` and
    // the worker item is left out.
    const Case cases[] = {
        {"", "", true, W::Running, K::Connected, signed_out},
        {" \t\u3000", " \t\u3000", true, W::Running, K::Connected, signed_out},
        {"abc", "", false, W::Stopped, K::Disconnected, {"Open Pylo", "Start Auto Renderer", "Quit"}},
        {"abc", "abc", false, W::Error, K::Connected, {"Open Pylo", "Start Auto Renderer", "Quit"}},
        {"abc",
         "abc",
         true,
         W::Starting,
         K::Disconnected,
         {"Open Pylo", "Stop Auto Renderer", "Connect Server Worker", "Quit"}},
        {" abc ",
         "abc",
         true,
         W::Running,
         K::Connecting,
         {"Open Pylo", "Stop Auto Renderer", "Disconnect Server Worker", "Quit"}},
        {"abc", "ABC", true, W::Running, K::Connected, {"Open Pylo", "Stop Auto Renderer", "Quit"}},
        {"abc",
         "abc",
         true,
         W::Stopped,
         K::Error,
         {"Open Pylo", "Start Auto Renderer", "Connect Server Worker", "Quit"}},
        {"abc",
         "abc",
         true,
         W::Stopped,
         K::Connected,
         {"Open Pylo", "Start Auto Renderer", "Disconnect Server Worker", "Quit"}},
    };
    create();
    for (const Case& c : cases) {
        configure(c.user_id, c.registered_user_id, c.is_server);
        set_statuses(c.watcher, c.worker);
        ASSERT_TRUE(tray.refresh(app).ok());
        EXPECT_EQ(labels(menus.back()), c.labels) << "user `" << c.user_id << "`";
    }
    // The menu of the last case, now with its ids: these are the strings that on_menu_event
    // receives back.
    EXPECT_EQ(menus.back(), (TrayMenu{{"open", "Open Pylo"},
                                      {"start_watcher", "Start Auto Renderer"},
                                      {"disconnect_worker", "Disconnect Server Worker"},
                                      {"quit", "Quit"}}));
}

TEST_F(TrayTest, RefreshBeforeTheIconExistsDoesNothing) {
    EXPECT_TRUE(tray.refresh(app).ok());
    EXPECT_TRUE(menus.empty());
}

TEST_F(TrayTest, UnreadableSettingsFailTheBuildAndKeepTheLastMenu) {
    create();
    testing::write_file(app.state().paths.config_file, "{not json");
    Status refreshed = tray.refresh(app);
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error().kind(), AppError::Kind::Json);
    // Still only the menu from create, so the failed refresh gave the icon nothing.
    EXPECT_EQ(menus.size(), 1u);

    // The actions can stay empty, since this tray is expected to fail before using any of them.
    // The menu has to be built before an icon is requested, so the factory must not run.
    Tray fresh(TrayActions{});
    Status created = fresh.create(app, [](TrayMenu) -> Result<std::unique_ptr<TrayIcon>> {
        ADD_FAILURE() << "no icon without a menu";
        return AppError::shell("unreachable");
    });
    EXPECT_FALSE(created.ok());
}

TEST_F(TrayTest, MenuItems) {
    create();
    configure("abc", "abc", true);
    {
        // The block releases the lock before the menu event, which has to change the same runtime
        // state. The receiver is kept in the fixture so it can be asked after the block.
        auto [stop, receiver] = StopSignal::create();
        auto runtime = app.state().runtime.lock();
        runtime->watcher_status = WatcherStatus::Running;
        runtime->watcher_stop = std::move(stop);
        stop_receiver = receiver;
    }
    // Clears the earlier records so that the refresh counted below belongs to the stop.
    app.clear();
    tray.on_menu_event(app, "stop_watcher");
    EXPECT_TRUE(stop_receiver.stopped());
    EXPECT_EQ(app.state().runtime.lock()->watcher_status, WatcherStatus::Stopped);
    EXPECT_GE(app.tray_refreshes(), 1);

    // Chosen twice, started twice: the tray passes on each choice and leaves repeats to the
    // action.
    tray.on_menu_event(app, "start_watcher");
    tray.on_menu_event(app, "start_watcher");
    tray.on_menu_event(app, "connect_worker");
    tray.on_menu_event(app, "disconnect_worker");
    EXPECT_EQ(tasks, (std::vector<std::string>{"start_auto_renderer", "start_auto_renderer", "connect_worker",
                                               "disconnect_worker"}));

    tray.on_menu_event(app, "open");
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
    // Ids are matched exactly, so a different case or an empty id does nothing and the two window
    // calls stay two.
    tray.on_menu_event(app, "Open");
    tray.on_menu_event(app, "");
    EXPECT_EQ(window.calls.size(), 2u);
    EXPECT_TRUE(exit_codes.empty());

    tray.on_menu_event(app, "quit");
    EXPECT_EQ(exit_codes, (std::vector<int>{0}));
    EXPECT_EQ(app.state().runtime.lock()->logs.back().substr(21), "Auto renderer watcher stopped");
}

// Quit ends the program also when the watcher cannot be stopped: the signals and a lost display
// take the same Quit, from a GLib callback that an exception must not leave.
TEST_F(TrayTest, QuitEndsTheProgramWithAPoisonedRuntime) {
    create();
    // The guard is destroyed while the exception unwinds, and that is what marks the runtime as
    // poisoned. The catch only lets the test go on.
    try {
        auto runtime = app.state().runtime.lock();
        throw std::runtime_error("fault while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(app.state().runtime.poisoned());
    EXPECT_NO_THROW(tray.quit(app));
    EXPECT_EQ(exit_codes, (std::vector<int>{0}));
}

TEST_F(TrayTest, IconEvents) {
    // No icon was created; these events reach the window without one. Only a double click with the
    // left button opens it.
    tray.on_icon_event(app, {TrayIconEventKind::Click, MouseButton::Left});
    tray.on_icon_event(app, {TrayIconEventKind::DoubleClick, MouseButton::Right});
    tray.on_icon_event(app, {TrayIconEventKind::Enter, MouseButton::Left});
    EXPECT_TRUE(window.calls.empty());
    tray.on_icon_event(app, {TrayIconEventKind::DoubleClick, MouseButton::Left});
    EXPECT_EQ(window.calls, (std::vector<std::string>{"show", "focus"}));
    // The focus request is made even when showing fails; no window means nothing at all.
    window.fail = true;
    // Two more requests on top of the earlier two make four, although both fail.
    tray.show_main_window();
    EXPECT_EQ(window.calls.size(), 4u);
    window_available = false;
    tray.show_main_window();
    EXPECT_EQ(window.calls.size(), 4u);
}

} // namespace
} // namespace pylo::shell
