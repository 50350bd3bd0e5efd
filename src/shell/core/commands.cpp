/*
 * Builds the table that maps each command name the page may call to the code that runs it. The
 * coroutine adapters in the unnamed namespace await an operation of another subsystem and turn its
 * Result or Status into a CommandReply; build_command_table registers them next to the short calls
 * that run on the UI thread and the two choosers that answer later. Page arguments read here are
 * checked before the work they are for begins, so a bad one ends the call with the table's own
 * rejection text. The client update check and the release page command share one
 * ClientUpdateCheck, held by their closures.
 */
#include "shell/core/commands.h"

#include "shell/core/pickers.h"
#include "shell/core/save_settings.h"
#include "shell/core/session_commands.h"
#include "shell/core/shell_commands.h"
#include "work/worker/connect_worker.h"
#include "work/worker/registration.h"
#include "work/worker/server_slots.h"
#include "work/worker/worker_history.h"
#include "work/worker/worker_status.h"
#include "updates/installer_download.h"
#include "updates/update_check.h"
#include "watch/library.h"
#include "watch/watcher_start.h"
#include "work/benchmark/benchmark_run.h"
#include "work/benchmark/download_plan.h"

#include "platform/protect.h"
#include "platform/runtime.h"
#include "state/secret_tasks.h"
#include "state/snapshot.h"
#include "bins/renderer_install.h"
#include "bins/renderer_update.h"
#include "tools/ffmpeg_discovery.h"

#include <fmt/format.h>

namespace pylo::shell {

namespace {

using boost::asio::awaitable;

// A command without page arguments that runs on the UI thread.
template <typename Body> SyncBody sync_command(Body body) {
    // The page's arguments are dropped unread, so extra ones are no error. The return type of
    // `body` picks the CommandReply::from overload: a JSON result replies with its value, a plain
    // Status with null.
    return
        [body](AppHandle& app, const json::Value&) -> CommandReply { return CommandReply::from(body(app)); };
}

// A picker: it opens the chooser on the UI thread and answers once the user is done with it.
LaterBody picker_command(FileChooser* chooser, void (*body)(AppHandle&, FileChooser&, PickerDone)) {
    // A null chooser is captured like any other and tested at each call. The command is therefore
    // registered on every desktop, and the page gets a Process error with its kind instead of an
    // unknown command name.
    return [chooser, body](AppHandle& app, const json::Value&, ReplyFn reply) {
        if (!chooser) {
            reply(CommandReply::failure(AppError::process(std::string(kPickerFailed))));
            return;
        }
        // `reply` is copied into the callback because this body returns while the chooser is still
        // open; a reference to the parameter would dangle by the time the user answers.
        body(app, *chooser,
             [reply](Result<json::Value> result) { reply(CommandReply::from(std::move(result))); });
    };
}

// The JSON parameter is unnamed in adapters that read no page arguments; it has to stay, because
// TaskBody passes one to every task.
awaitable<CommandReply> get_app_state_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await get_app_state(app));
}

awaitable<CommandReply> login_command(AppHandle& app, json::Value) {
    // The sign-in stores tokens: a locked keyring asks the user to unlock it first, and a
    // declined prompt ends the sign-in before the browser opens.
    Status unlocked = co_await unlock_secret_protection(app);
    // The AppError goes in whole, not as its text: the string overload of failure would lose the
    // kind and the code, and the page decides on those.
    if (!unlocked.ok()) co_return CommandReply::failure(unlocked.error());
    co_return CommandReply::from(co_await login(app));
}

// The page's Unlock beside a KeyringLocked failure: the user's own action, so the keyring's own
// prompt may ask for its password. Unlocked, the page is sent the state the key now opens.
awaitable<CommandReply> unlock_keyring_command(AppHandle& app, json::Value) {
    Status unlocked = co_await unlock_secret_protection(app);
    if (!unlocked.ok()) {
        // Only a keyring that is still locked gets the longer advice below; another failure goes
        // out unchanged, with its own kind and code.
        if (unlocked.error().code() != AppError::Code::KeyringLocked) co_return CommandReply::failure(unlocked.error());
        // This is a new error, so the code has to be set again. Without it the page would get the
        // advice but could no longer recognise the failure as KeyringLocked.
        co_return CommandReply::failure(
            AppError::config(fmt::format("the desktop keyring is still locked: its password was not given; choose "
                                         "Unlock again, or unlock it in {}",
                                         platform::desktop_keyring_names().manager))
                .with_code(AppError::Code::KeyringLocked));
    }
    // Awaited before the reply, so the state is emitted before the page hears of success, and done
    // through run_blocking to keep the work off the runtime's own threads. Capturing `app` by
    // reference relies on dispatch's rule that it outlives every task.
    co_await run_blocking([&app] { emit_app_state(app); });
    co_return CommandReply::from(ok());
}

awaitable<CommandReply> logout_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await logout(app));
}

awaitable<CommandReply> connect_worker_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await connect_worker(app));
}

awaitable<CommandReply> disconnect_worker_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await disconnect_worker(app));
}

awaitable<CommandReply> test_discord_webhook_command(AppHandle& app, json::Value) {
    Result<bool> sent = co_await test_discord_webhook(app);
    // Two outcomes are kept apart: an error becomes a failed reply, while a false result is still
    // a successful reply whose value is false.
    if (!sent.ok()) co_return CommandReply::failure(sent.error());
    co_return CommandReply::success(*sent);
}

awaitable<CommandReply> register_server_command(AppHandle& app, json::Value args) {
    RegisterServerInput input;
    // The command name here only fills the rejection text, so it must be kept equal to the name
    // given to add_task. A call without `input` is answered "invalid args `input` for command
    // `register_server`: command register_server missing required key input", and carries no kind
    // or code.
    if (auto rejected = read_page_argument(args, "register_server", "input", input))
        co_return CommandReply::failure(*rejected);
    co_return CommandReply::from(co_await register_server(app, std::move(input)));
}

awaitable<CommandReply> remove_server_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await remove_server(app));
}

awaitable<CommandReply> get_server_slots_command(AppHandle& app, json::Value) {
    Result<std::int64_t> slots = co_await fetch_server_slots(app);
    if (!slots.ok()) co_return CommandReply::failure(slots.error());
    // The cast gives the JSON value the same integer type whichever one std::int64_t stands for on
    // the platform.
    co_return CommandReply::success(json::Value(static_cast<long long>(*slots)));
}

awaitable<CommandReply> get_worker_stats_command(AppHandle& app, json::Value) {
    // CommandReply::from takes only a JSON result or a Status, so a typed result is unwrapped by
    // hand: the error is tested first, because the value may be read only on success, and then
    // to_json converts it. The other adapters with typed results follow the same pattern.
    Result<WorkerStats> stats = co_await get_worker_stats(app);
    if (!stats.ok()) co_return CommandReply::failure(stats.error());
    co_return CommandReply::success(to_json(*stats));
}

awaitable<CommandReply> get_worker_history_command(AppHandle& app, json::Value) {
    Result<std::vector<WorkerHistoryEntry>> entries = co_await get_worker_history(app);
    if (!entries.ok()) co_return CommandReply::failure(entries.error());
    co_return CommandReply::success(to_json(*entries));
}

// The run's kept answer unless the page asks for a new lookup (`recheck`: true, the user's own
// "Check again"); a page made later is answered without a lookup.
awaitable<CommandReply> check_client_update_command(AppHandle& app, json::Value args,
                                                    std::shared_ptr<ClientUpdateCheck> updates) {
    // An absent `recheck` means false, while one that is present but does not read as a bool
    // rejects the call before any lookup.
    bool recheck = false;
    if (args.find("recheck"))
        if (auto rejected = read_page_argument(args, "check_client_update", "recheck", recheck))
            co_return CommandReply::failure(*rejected);
    // {"recheck":true} asks for a Fresh lookup; {} and {"recheck":false} both take the Kept
    // answer. `updates` is a parameter by value, so the coroutine holds its own share of the
    // object across this await.
    Result<ClientUpdateInfo> info =
        co_await updates->answer(app.state(), recheck ? UpdateLookup::Fresh : UpdateLookup::Kept);
    if (!info.ok()) co_return CommandReply::failure(info.error());
    co_return CommandReply::success(to_json(*info));
}

// A renderer path as the page gets it: its display text.
awaitable<CommandReply> renderer_path_reply(awaitable<Result<std::filesystem::path>> task) {
    // An awaitable can be moved but not copied, and its body starts only when it is awaited, so
    // the caller's renderer work begins here and not when the argument is built.
    Result<std::filesystem::path> path = co_await std::move(task);
    if (!path.ok()) co_return CommandReply::failure(path.error());
    co_return CommandReply::success(json::Value(display_path(*path)));
}

awaitable<CommandReply> ensure_renderer_command(AppHandle& app, json::Value) {
    co_return co_await renderer_path_reply(ensure_renderer_binary(app));
}

awaitable<CommandReply> install_renderer_update_command(AppHandle& app, json::Value) {
    co_return co_await renderer_path_reply(download_and_install_renderer(app));
}

awaitable<CommandReply> check_renderer_update_command(AppHandle& app, json::Value) {
    Result<RendererUpdateInfo> info = co_await check_renderer_update(app);
    if (!info.ok()) co_return CommandReply::failure(info.error());
    co_return CommandReply::success(to_json(*info));
}

awaitable<CommandReply> install_client_update_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await install_client_update(app));
}

// The opener is watched for a while: on a blocking thread, never the UI's.
awaitable<CommandReply> open_logs_dir_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await run_blocking([&app] { return open_logs_dir(app); }));
}

awaitable<CommandReply> start_watcher_command(AppHandle& app, json::Value) {
    co_return CommandReply::from(co_await start_watcher(app));
}

awaitable<CommandReply> get_auto_renderer_library_command(AppHandle& app, json::Value) {
    Result<AutoRendererLibrary> library = co_await get_auto_renderer_library(app);
    if (!library.ok()) co_return CommandReply::failure(library.error());
    co_return CommandReply::success(to_json(*library));
}

awaitable<CommandReply> run_benchmark_command(AppHandle& app, json::Value) {
    Result<BenchmarkResult> result = co_await perform_benchmark(app);
    if (!result.ok()) co_return CommandReply::failure(result.error());
    co_return CommandReply::success(to_json(*result));
}

awaitable<CommandReply> get_benchmark_download_plan_command(AppHandle& app, json::Value) {
    Result<BenchmarkDownloadPlan> plan = co_await get_benchmark_download_plan(app);
    if (!plan.ok()) co_return CommandReply::failure(plan.error());
    co_return CommandReply::success(to_json(*plan));
}

} // namespace

// The closures copy the two pointers out of `deps`, so the chooser and the preference sync must
// live as long as the table can be called.
CommandTable build_command_table(const CommandDependencies& deps) {
    // The failure line of each command the user starts; the page's own reads (the snapshot, the
    // history, the worker's statistics and history, the preset and skin library, all read again
    // after every action) have none. When the desktop's opener fails, open_logs_dir logs that
    // itself and answers with the folder's path, not with a failure.
    CommandTable table;
    // Bodies added with add_sync hold up the interface for as long as they run; work that waits on
    // the network or a slow disk belongs in add_task.
    table.add_sync("get_history", sync_command(&get_history));
    table.add_sync("stop_watcher", sync_command(&stop_watcher), "Failed to stop Auto Renderer");
    table.add_sync("open_discord_invite", sync_command(&open_discord_invite), "Failed to open the Discord invite");
    // The update check's answer of this run, kept for later pages and for the release page.
    auto updates = std::make_shared<ClientUpdateCheck>();
    table.add_sync(
        "open_release_page",
        [updates](AppHandle&, const json::Value& args) -> CommandReply {
            std::string url;
            if (auto rejected = read_page_argument(args, "open_release_page", "url", url))
                return CommandReply::failure(*rejected);
            // The page's url goes along with the release page held by the ClientUpdateCheck that
            // check_client_update uses. This body runs on the UI thread and that command on the
            // runtime, so both threads reach the same object.
            return CommandReply::from(open_release_page(updates->release_page(), url));
        },
        "Failed to open the release page");
    FileChooser* chooser = deps.chooser;
    table.add_later("select_renderer_path", picker_command(chooser, &select_renderer_path),
                    "Failed to choose the renderer");
    table.add_later("select_osu_stable_path", picker_command(chooser, &select_osu_stable_path),
                    "Failed to choose the osu!stable folder");
    table.add_sync(
        "set_autostart",
        [](AppHandle& app, const json::Value& args) -> CommandReply {
            // The initial false is never applied as a setting: the call ends below unless the
            // page's own value was read.
            bool enabled = false;
            if (auto rejected = read_page_argument(args, "set_autostart", "enabled", enabled))
                return CommandReply::failure(*rejected);
            return CommandReply::from(set_autostart(app, enabled));
        },
        "Failed to change the start with the desktop session");

    table.add_task("login", &login_command, "Login failed");
    table.add_task("logout", &logout_command, "Logout failed");
    table.add_task("unlock_keyring", &unlock_keyring_command, "Failed to unlock the desktop keyring");
    // A page read, yet a task: get_app_state has to be awaited, which a body on the UI thread
    // cannot do.
    table.add_task("get_app_state", &get_app_state_command);
    table.add_task("test_discord_webhook", &test_discord_webhook_command, "Discord webhook test failed");
    table.add_task("register_server", &register_server_command, "Server registration failed");
    table.add_task("remove_server", &remove_server_command, "Failed to remove the server registration");
    table.add_task("get_server_slots", &get_server_slots_command, "Failed to check the free renderer slots");
    table.add_task("get_worker_stats", &get_worker_stats_command);
    table.add_task("get_worker_history", &get_worker_history_command);
    table.add_task(
        "check_client_update",
        [updates](AppHandle& app, json::Value args) -> awaitable<CommandReply> {
            // This lambda is not a coroutine itself; it returns one. The arguments and a copy of
            // `updates` pass into that coroutine's frame, so it does not depend on the lambda's
            // captures. A co_await written directly in the lambda would read captures through the
            // closure object, which would then have to outlive the task.
            return check_client_update_command(app, std::move(args), updates);
        },
        "Client update check failed");
    table.add_task("install_client_update", &install_client_update_command, "Client update failed");
    table.add_task("open_logs_dir", &open_logs_dir_command, "Failed to open the logs folder");
    table.add_task("start_watcher", &start_watcher_command, "Failed to start Auto Renderer");
    table.add_task("get_auto_renderer_library", &get_auto_renderer_library_command);
    table.add_task("run_benchmark", &run_benchmark_command, "Benchmark failed");
    table.add_task("get_benchmark_download_plan", &get_benchmark_download_plan_command,
                   "Failed to prepare the benchmark");
    table.add_task("ensure_renderer", &ensure_renderer_command, "Failed to prepare the renderer");
    table.add_task("check_renderer_update", &check_renderer_update_command, "Renderer update check failed");
    table.add_task("install_renderer_update", &install_renderer_update_command, "Renderer update failed");
    table.add_task("connect_worker", &connect_worker_command, "Failed to connect Server Worker");
    table.add_task("disconnect_worker", &disconnect_worker_command, "Failed to disconnect Server Worker");
    // Null is a valid value here and is handed on to save_settings_command as it is.
    ServerPreferenceSync* sync = deps.preference_sync;
    table.add_task(
        "save_settings",
        [sync](AppHandle& app, json::Value args) -> awaitable<CommandReply> {
            return save_settings_command(app, std::move(args), sync);
        },
        "Failed to save settings");
    // The local `updates` ends here; the copies in the two closures keep the shared check alive as
    // long as the table.
    return table;
}

} // namespace pylo::shell
