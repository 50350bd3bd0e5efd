/*
 * Turns the page's JSON settings form into a SaveSettingsInput by handing json::read_record a
 * compile-time table that pairs each key with its member.
 */
#include "shell/core/save_settings_input.h"

#include <array>

namespace pylo::shell {

Status read(const json::Value& v, SaveSettingsInput& out) {
    using R = SaveSettingsInput;
    using json::Presence;
    // The row order matters too: a form sent as an array is matched by position, so moving a row
    // changes what such an array means.
    static constexpr std::array fields{
        json::field<&R::api_url>("apiUrl", Presence::Required),
        json::field<&R::frontend_url>("frontendUrl", Presence::Required),
        json::field<&R::resolution>("resolution", Presence::Required),
        json::field<&R::auto_renderer>("autoRenderer", Presence::Required),
        json::field<&R::discord_enabled>("discordEnabled", Presence::Required),
        json::field<&R::discord_webhook>("discordWebhook", Presence::Nullable),
        json::field<&R::server_name>("serverName", Presence::Required),
        json::field<&R::renderer_override_path>("rendererOverridePath", Presence::Required),
        json::field<&R::autostart>("autostart", Presence::Required),
        json::field<&R::start_minimized_to_tray>("startMinimizedToTray", Presence::Required),
        json::field<&R::show_discord_renderer_role>("showDiscordRendererRole", Presence::Required),
        json::field<&R::show_gpu_in_status_image>("showGpuInStatusImage", Presence::Required),
        json::field<&R::connect_worker_on_launch>("connectWorkerOnLaunch", Presence::Required),
        json::field<&R::close_to_tray_on_exit>("closeToTrayOnExit", Presence::Required),
    };
    // Reading into a fresh record leaves `out` untouched when a key is missing or wrong, and an
    // absent `discordWebhook` ends as none, not as whatever `out` held before.
    SaveSettingsInput fresh;
    PYLO_TRY(json::read_record(v, "SaveSettingsInput", fields, fresh));
    out = std::move(fresh);
    return ok();
}

} // namespace pylo::shell
