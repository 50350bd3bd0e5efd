#include "shell/core/save_settings.h"

#include "platform/runtime.h"
#include "records/text.h"
#include "shell/core/autostart.h"
#include "shell/core/settings_validation.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/preferences_mark.h"
#include "state/secret_tasks.h"
#include "state/secrets.h"
#include "state/snapshot.h"
#include "tools/render_platform.h"

#include <boost/asio/this_coro.hpp>

namespace pylo::shell {

namespace {

// A renderer path the form changes gets the renderer picker's check; the stored one is left as it
// is (a renderer removed since it was chosen must not keep every other setting from being saved:
// the worker and the benchmark refuse it when they start).
Status check_renderer_path(const AppConfig& stored, std::string_view path) {
    PYLO_TRY(validate_path_setting(path, "Renderer path"));
    if (path.empty()) return ok();
    if (stored.renderer_override_path == path) return ok();
    if (!is_renderer_program(std::filesystem::path(std::string(path))))
        return AppError::invalid_input(std::string(kRendererNotAProgram));
    return ok();
}

// The webhook's text to store (empty: delete it), none when the form leaves it as it is.
Result<std::optional<std::string>> checked_webhook(const std::optional<std::string>& webhook) {
    if (!webhook) return std::optional<std::string>();
    std::string trimmed = text::trimmed(*webhook);
    if (!trimmed.empty()) PYLO_TRY(validate_discord_webhook_url(*webhook));
    return std::optional<std::string>(std::move(trimmed));
}

// The settings the form sets, from `from` into `to`: what a failed save puts back.
void copy_form_fields(const AppConfig& from, AppConfig& to) {
    to.api_url = from.api_url;
    to.frontend_url = from.frontend_url;
    to.resolution = from.resolution;
    to.auto_renderer = from.auto_renderer;
    to.discord = from.discord;
    to.server_name = from.server_name;
    to.renderer_override_path = from.renderer_override_path;
    to.show_discord_renderer_role = from.show_discord_renderer_role;
    to.show_gpu_in_status_image = from.show_gpu_in_status_image;
    to.connect_worker_on_launch = from.connect_worker_on_launch;
    to.autostart = from.autostart;
    to.start_minimized_to_tray = from.start_minimized_to_tray;
    to.close_to_tray_on_exit = from.close_to_tray_on_exit;
}

Status apply_autostart_of(const AppConfig& c) {
    return apply_windows_autostart(c.autostart ? Autostart::Enabled : Autostart::Disabled,
                                   c.start_minimized_to_tray ? StartMode::MinimizedToTray : StartMode::Shown);
}

// The reply of a save whose webhook alone was not stored: an InvalidInput naming the field, as
// the settings' checks give, so that the page marks that field only; the code tells the case.
AppError webhook_field_error(const AppError& why) {
    return AppError::invalid_input("Discord webhook not saved: " + why.message()).with_code(why.code());
}

// Marks the worker preferences as waiting for the service when they changed, or when on a PC
// registered here nothing says that the service's copy matches (no record of an earlier send).
// A mark already waiting keeps its reason. Runs under the settings lock, before `s` is saved:
// a failed save leaves a mark that at worst sends the stored values once more.
Status mark_waiting_preferences(const ProjectPaths& paths, const AppConfig& s, bool changed, bool& waiting) {
    PYLO_TRY_ASSIGN(std::optional<PreferencesMark> mark, read_preferences_mark(paths));
    waiting = mark && mark->pending;
    if (waiting) return ok();
    if (!changed && !(is_registered_here(s) && !mark)) return ok();
    waiting = true;
    return write_preferences_mark(paths, PreferencesMark{.pending = true, .reason = std::nullopt});
}

} // namespace

Result<SavedSettings> save_settings_locally(AppHandle& app, const SaveSettingsInput& input) {
    const ManagedState& state = app.state();
    PYLO_TRY(validate_service_url(input.api_url, state.endpoints.api_base_url, "API URL"));
    PYLO_TRY(validate_service_url(input.frontend_url, state.endpoints.web_base_url, "Frontend URL"));
    // What the stored settings hold is not checked again: only what the form changes.
    PYLO_TRY_ASSIGN(AppConfig stored, load_config(state));
    PYLO_TRY_ASSIGN(AutoRendererConfig auto_renderer,
                    validate_auto_renderer_config(input.auto_renderer, stored.auto_renderer.osu_stable_path_override));
    PYLO_TRY(check_renderer_path(stored, text::trim(input.renderer_override_path)));
    PYLO_TRY_ASSIGN(std::optional<std::string> webhook, checked_webhook(input.discord_webhook));

    // Load, merge and save under the settings lock, so that a change another task saves
    // meanwhile (the session's account fields, a registration) is never written over. The
    // session's start and the webhook follow once the settings are stored; when either fails
    // (other than a webhook the keyring cannot take now), the form's settings are put back, so
    // that a failed save changes nothing.
    AppConfig before;
    bool autostart_changed = false;
    bool preferences_changed = false;
    bool preferences_waiting = false;
    std::uint64_t store = 0;
    std::uint64_t stores_before = 0;
    PYLO_TRY_ASSIGN(AppConfig s, modify_config(state, [&](AppConfig& s) -> Status {
                        before = s;
                        stores_before = settings_stores();
                        store = stores_before + 1; // this change's save, under the same lock
                        autostart_changed = s.autostart != input.autostart ||
                                            s.start_minimized_to_tray != input.start_minimized_to_tray;
                        // The three the service keeps.
                        preferences_changed =
                            text::trim(s.server_name) != text::trim(input.server_name) ||
                            s.show_discord_renderer_role != input.show_discord_renderer_role ||
                            s.show_gpu_in_status_image != input.show_gpu_in_status_image;

                        s.api_url = state.endpoints.api_base_url;
                        s.frontend_url = state.endpoints.web_base_url;
                        s.resolution = input.resolution;
                        s.auto_renderer = auto_renderer;
                        s.discord.enabled = input.discord_enabled;
                        if (webhook) s.discord.webhook_set = !webhook->empty();
                        PYLO_TRY_ASSIGN(s.server_name, validate_server_name(input.server_name));
                        s.renderer_override_path = text::trimmed(input.renderer_override_path);
                        s.show_discord_renderer_role = input.show_discord_renderer_role;
                        s.show_gpu_in_status_image = input.show_gpu_in_status_image;
                        s.connect_worker_on_launch = input.connect_worker_on_launch;
                        s.autostart = input.autostart;
                        s.start_minimized_to_tray = input.start_minimized_to_tray;
                        s.close_to_tray_on_exit = input.close_to_tray_on_exit;
                        return mark_waiting_preferences(state.paths, s, preferences_changed, preferences_waiting);
                    }));
    // A save that changed nothing wrote nothing: every snapshot from now on is as new as it.
    if (s == before) store = stores_before;
    // Best effort: a put-back that fails too leaves the form's settings stored, and the error
    // returned is the step's own. A preferences mark written stays: at worst it sends the stored
    // values once more.
    auto put_back = [&](bool entry_too) {
        (void)modify_config(state, [&before](AppConfig& c) {
            copy_form_fields(before, c);
            return ok();
        });
        if (entry_too) (void)apply_autostart_of(before);
    };

    if (autostart_changed) {
        if (Status applied = apply_autostart_of(s); !applied.ok()) {
            put_back(false);
            return std::move(applied).error();
        }
    }
    // A webhook the keyring cannot take now fails its own field only: the rest stays saved.
    std::optional<AppError> webhook_not_saved;
    if (webhook) {
        if (Status written = write_secret(state, SecretKind::DiscordWebhook, *webhook); !written.ok()) {
            if (!platform::secret_unavailable(written.error())) {
                put_back(autostart_changed);
                return std::move(written).error();
            }
            webhook_not_saved = std::move(written).error();
            Result<bool> kept = secret_stored(state.paths, SecretKind::DiscordWebhook);
            s.discord.webhook_set = kept.ok() ? *kept : before.discord.webhook_set;
        }
    }
    return SavedSettings{std::move(s), preferences_changed, preferences_waiting, std::move(webhook_not_saved), store};
}

boost::asio::awaitable<Result<std::uint64_t>> save_settings_numbered(AppHandle& app, SaveSettingsInput input,
                                                                     ServerPreferenceSync* sync) {
    // A webhook typed is the user's own action: a locked keyring may ask to be unlocked.
    if (input.discord_webhook && !text::is_blank(*input.discord_webhook) &&
        validate_discord_webhook_url(*input.discord_webhook).ok()) {
        Status unlocked = co_await unlock_secret_protection(app);
        (void)unlocked; // a declined prompt is the webhook's own failure below
    }
    // File and secret work, and start at log-in, block: they run on the blocking pool.
    PYLO_CO_TRY_ASSIGN(SavedSettings saved,
                       co_await run_blocking([&] { return save_settings_locally(app, input); }));

    co_await run_blocking([&] {
        push_log(app, "Settings saved");
        emit_app_state(app);
    });
    // The service's copy is the worker's task: the save never waits for it.
    if (sync && saved.preferences_waiting)
        sync->preferences_saved(app, co_await boost::asio::this_coro::executor, saved.preferences_changed);
    if (saved.webhook_not_saved) co_return webhook_field_error(*saved.webhook_not_saved);
    co_return saved.store;
}

boost::asio::awaitable<Status> save_settings(AppHandle& app, SaveSettingsInput input,
                                             ServerPreferenceSync* sync) {
    Result<std::uint64_t> saved = co_await save_settings_numbered(app, std::move(input), sync);
    if (!saved.ok()) co_return std::move(saved).error();
    co_return ok();
}

boost::asio::awaitable<CommandReply> save_settings_command(AppHandle& app, json::Value args,
                                                           ServerPreferenceSync* sync) {
    SaveSettingsInput input;
    if (auto rejected = read_page_argument(args, "save_settings", "input", input))
        co_return CommandReply::failure(*rejected);
    Result<std::uint64_t> saved = co_await save_settings_numbered(app, std::move(input), sync);
    if (!saved.ok()) co_return CommandReply::failure(saved.error());
    co_return CommandReply::success(json::Value::object().add("settingsStores", *saved));
}

} // namespace pylo::shell
