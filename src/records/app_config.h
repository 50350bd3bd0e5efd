#pragma once
// The persisted settings record (the whole of config.json and the snapshot's `config`), the
// Auto Renderer's filter settings nested in it, and their companions.
//
// Readers follow the JSON layer's record rules (keys matched exactly, unknown keys skipped, a
// repeated known key fails, the first absent required key in declaration order is reported) and
// fail with the reader's text as a Json error; on failure `out` is left unchanged. Writers give
// every member in declaration order; compact and pretty forms come from json::to_compact and
// json::to_pretty of the written value.

#include "records/endpoints.h"
#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

// ---- Auto Renderer filter settings ------------------------------------------------------------

enum class AutoRendererSource : std::uint8_t { OsuStable };

// How a rule compares its quantity; Eq is the default.
enum class CountRuleOp : std::uint8_t { Eq, Gte, Lte, Between };

// One numeric filter. A disabled rule never rejects anything. `max_value` matters only to
// Between and is carried unchanged by the others.
struct CountRule {
    bool enabled = false;
    CountRuleOp op = CountRuleOp::Eq;
    double value = 0.0;
    std::optional<double> max_value;
    bool operator==(const CountRule&) const = default;
};

// Filters over the replay's judgement counts.
struct JudgmentRules {
    CountRule max;
    CountRule n300;
    CountRule n200;
    CountRule n100;
    CountRule n50;
    CountRule miss;
    bool operator==(const JudgmentRules&) const = default;
};

struct AutoRendererConfig {
    AutoRendererSource source = AutoRendererSource::OsuStable;
    std::string osu_stable_path_override;
    std::optional<std::string> selected_preset_id;
    std::string selected_skin_id = "default";
    std::vector<std::uint8_t> key_counts; // empty admits every key count
    CountRule long_note_rule;
    CountRule normal_note_rule;
    CountRule total_note_rule;
    CountRule max_combo_rule;
    CountRule accuracy_rule;
    CountRule pp_rule;
    CountRule bpm_rule;
    CountRule hp_rule;
    CountRule cs_rule;
    CountRule od_rule;
    CountRule duration_rule;
    JudgmentRules judgment_rules;
    bool operator==(const AutoRendererConfig&) const = default;
};

AutoRendererConfig default_auto_renderer_config();

// ---- Settings record --------------------------------------------------------------------------

enum class Resolution : std::uint8_t { P720, P1080 };

struct DiscordConfig {
    bool enabled = false;
    // Whether the `discord_webhook` secret is stored; recomputed from the secret store on every
    // load, so the stored value never counts.
    bool webhook_set = false;
    bool operator==(const DiscordConfig&) const = default;
};

// The 27 settings in key order. Member initialisers are the built-in defaults for the built-in
// service endpoints; default_app_config() gives them for other endpoints.
struct AppConfig {
    std::string machine_id;
    std::string user_id;
    std::string username;
    std::string user_avatar_url;
    std::string user_role;
    std::string user_plan;
    bool discord_linked = false;
    std::string api_url = kServiceApiBaseUrl;
    std::string frontend_url = kServiceWebBaseUrl;
    Resolution resolution = Resolution::P720;
    AutoRendererConfig auto_renderer;
    DiscordConfig discord;
    bool is_server = false;
    std::string registered_user_id;
    std::string server_client_id;
    std::string server_status;
    std::string server_name;
    std::string server_gpu;
    bool server_auto_reconnect = false;
    bool show_discord_renderer_role = true;
    bool show_gpu_in_status_image = true;
    bool connect_worker_on_launch = true;
    std::string renderer_override_path;
    bool autostart = false;
    bool start_minimized_to_tray = false;
    bool close_to_tray_on_exit = true;
    bool imported_legacy_config = false;
    bool operator==(const AppConfig&) const = default;
};

AppConfig default_app_config(const ServiceEndpoints& endpoints = {});

// Whether the settings show this PC registered as a renderer of the signed-in account: a server,
// registered by the account whose user id the settings hold. Both ids are compared trimmed, and a
// blank user id (no account) is never the owner, whatever the registration says.
bool is_registered_here(const AppConfig& config);

// The argument record of `register_server`; read only.
struct RegisterServerInput {
    std::string name;
    bool operator==(const RegisterServerInput&) const = default;
};

// ---- Readers ----------------------------------------------------------------------------------

Status read(const json::Value& v, AutoRendererSource& out);
Status read(const json::Value& v, CountRuleOp& out);
Status read(const json::Value& v, CountRule& out);
Status read(const json::Value& v, JudgmentRules& out);
Status read(const json::Value& v, AutoRendererConfig& out);
Status read(const json::Value& v, Resolution& out);
Status read(const json::Value& v, DiscordConfig& out);
Status read(const json::Value& v, AppConfig& out);
Status read(const json::Value& v, RegisterServerInput& out);

// A rule's `value`: any JSON number becomes the nearest double; anything else fails with
// "expected numeric rule value".
Status read_rule_number(const json::Value& v, double& out);
// A rule's `maxValue`: null gives none, otherwise as read_rule_number.
Status read_optional_rule_number(const json::Value& v, std::optional<double>& out);

// ---- Writers ----------------------------------------------------------------------------------

std::string_view to_text(AutoRendererSource s);
std::string_view to_text(CountRuleOp op);
std::string_view to_text(Resolution r);

// A rule number as written: null when not finite; the whole part, with no fraction or exponent,
// when the value lies within 2^-52 of it (so 0 is "0", 7 is "7", 1e-17 is "0"); otherwise the
// shortest round-trip decimal ("97.5").
json::Value rule_number_to_json(double value);

json::Value to_json(const CountRule& rule);
json::Value to_json(const JudgmentRules& rules);
json::Value to_json(const AutoRendererConfig& config);
json::Value to_json(const DiscordConfig& discord);
json::Value to_json(const AppConfig& config);

} // namespace pylo
