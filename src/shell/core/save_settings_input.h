#pragma once
// The settings form as the web user interface sends it to `save_settings`.

#include "records/app_config.h"
#include "records/json.h"

#include <optional>
#include <string>

namespace pylo::shell {

struct SaveSettingsInput {
    std::string api_url;
    std::string frontend_url;
    Resolution resolution = Resolution::P720;
    AutoRendererConfig auto_renderer;
    bool discord_enabled = false;
    // None keeps the stored webhook; a blank text deletes it; any other text replaces it.
    std::optional<std::string> discord_webhook;
    std::string server_name;
    std::string renderer_override_path;
    bool autostart = false;
    bool start_minimized_to_tray = false;
    bool show_discord_renderer_role = false;
    bool show_gpu_in_status_image = false;
    bool connect_worker_on_launch = false;
    bool close_to_tray_on_exit = false;
};

// Every key is required except `discordWebhook` (absent or null: none). Also takes the record as
// an array of its fourteen values in key order. Texts name the record "struct SaveSettingsInput".
Status read(const json::Value& v, SaveSettingsInput& out);

} // namespace pylo::shell
