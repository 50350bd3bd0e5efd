/*
 * Turns the app's settings records into JSON and back, and makes their default values. Each record
 * reader names its JSON keys in a static table and passes it to read_fresh, which fills a separate
 * record and replaces the caller's only on success. Nested records and enums are read by their own
 * overloads. The to_json functions go the other way and write the same keys, so a renamed key has
 * to change in both halves. Rule numbers take their own path in both directions, through
 * read_rule_number and rule_number_to_json.
 */
#include "records/app_config.h"

#include "records/text.h"

#include <fmt/format.h>

#include <cmath>

namespace pylo {

namespace {

// This and the next two tables serve both directions: read_enum goes from text to value, enum_text
// from value to text. Changing a string changes what is written and also stops configs saved with
// the old string from being read.
constexpr std::array kSourceVariants{
    json::Variant<AutoRendererSource>{"osuStable", AutoRendererSource::OsuStable},
};

constexpr std::array kOpVariants{
    json::Variant<CountRuleOp>{"eq", CountRuleOp::Eq},
    json::Variant<CountRuleOp>{"gte", CountRuleOp::Gte},
    json::Variant<CountRuleOp>{"lte", CountRuleOp::Lte},
    json::Variant<CountRuleOp>{"between", CountRuleOp::Between},
};

constexpr std::array kResolutionVariants{
    json::Variant<Resolution>{"p720", Resolution::P720},
    json::Variant<Resolution>{"p1080", Resolution::P1080},
};

AppError not_a_rule_number() {
    return AppError::json("expected numeric rule value");
}

// Reads into a fresh default record so that a failed read leaves `out` as it was.
template <typename T, std::size_t N>
Status read_fresh(const json::Value& v, std::string_view name, const std::array<json::Field<T>, N>& fields,
                  T fresh, T& out) {
    // A failure returns here, before `out` is touched. Members that the read does not set keep
    // what `fresh` came with, so the caller chooses the defaults by what it passes.
    PYLO_TRY(json::read_record(v, name, fields, fresh));
    out = std::move(fresh);
    return ok();
}

} // namespace

// Also the starting record when an AutoRendererConfig is read, so new configs and saved ones that
// lack a key share the same defaults.
AutoRendererConfig default_auto_renderer_config() {
    return AutoRendererConfig{};
}

// Only the two addresses depend on the endpoints; the other members keep the initial values of
// AppConfig. The reader below starts from a plain AppConfig instead, so a saved config has to
// carry its own `apiUrl` and `frontendUrl`, both required there.
AppConfig default_app_config(const ServiceEndpoints& endpoints) {
    AppConfig config;
    config.api_url = endpoints.api_base_url;
    config.frontend_url = endpoints.web_base_url;
    return config;
}

// True only when the server flag is set and the registered user is the current one. Ids are
// compared without the blanks around them, so " 42" matches "42". The check for an empty user
// matters: without it, a config with neither id filled in would count as registered, since two
// empty texts are equal.
bool is_registered_here(const AppConfig& config) {
    const std::string_view user = text::trim(config.user_id);
    return config.is_server && !user.empty() && text::trim(config.registered_user_id) == user;
}

// ---- Readers ----------------------------------------------------------------------------------

Status read(const json::Value& v, AutoRendererSource& out) {
    return json::read_enum(v, kSourceVariants, out);
}
Status read(const json::Value& v, CountRuleOp& out) {
    return json::read_enum(v, kOpVariants, out);
}
Status read(const json::Value& v, Resolution& out) {
    return json::read_enum(v, kResolutionVariants, out);
}

// Checks the type before converting, so a string such as "5" is refused with the rule's own error
// text and `out` keeps its value.
Status read_rule_number(const json::Value& v, double& out) {
    if (!v.is_number()) return not_a_rule_number();
    out = v.as_double();
    return ok();
}

// Null clears the number, which is the form to_json gives a rule without a maximum. Anything else
// must be a number; it is read into a local first, so a failure leaves `out` alone.
Status read_optional_rule_number(const json::Value& v, std::optional<double>& out) {
    if (v.is_null()) {
        out.reset();
        return ok();
    }
    double d = 0.0;
    PYLO_TRY(read_rule_number(v, d));
    out = d;
    return ok();
}

Status read(const json::Value& v, CountRule& out) {
    using R = CountRule;
    // `value` and `maxValue` have hand-written entries so that they go through the rule number
    // readers, with their error text and, for `maxValue`, their handling of null. Inside these
    // lambdas `v` is the value of that one key, not the whole rule as it is outside.
    static constexpr std::array fields{
        json::field<&R::enabled>("enabled", json::Presence::Required),
        json::field<&R::op>("op", json::Presence::Required),
        json::Field<R>{"value", json::Presence::Required,
                       [](const json::Value& v, R& r) { return read_rule_number(v, r.value); }},
        json::Field<R>{"maxValue", json::Presence::Optional,
                       [](const json::Value& v, R& r) { return read_optional_rule_number(v, r.max_value); }},
    };
    return read_fresh(v, "CountRule", fields, CountRule{}, out);
}

// Each judgment is a whole CountRule, so one that is present must itself hold `enabled`, `op` and
// `value`; a partial rule fails the read of the set.
Status read(const json::Value& v, JudgmentRules& out) {
    using R = JudgmentRules;
    static constexpr std::array fields{
        json::field<&R::max>("max", json::Presence::Optional),
        json::field<&R::n300>("n300", json::Presence::Optional),
        json::field<&R::n200>("n200", json::Presence::Optional),
        json::field<&R::n100>("n100", json::Presence::Optional),
        json::field<&R::n50>("n50", json::Presence::Optional),
        json::field<&R::miss>("miss", json::Presence::Optional),
    };
    return read_fresh(v, "JudgmentRules", fields, JudgmentRules{}, out);
}

// Only `source` is required. The fresh record comes from default_auto_renderer_config(), so the
// caller's earlier settings are replaced as a whole, not merged with what was read.
Status read(const json::Value& v, AutoRendererConfig& out) {
    using R = AutoRendererConfig;
    static constexpr std::array fields{
        json::field<&R::source>("source", json::Presence::Required),
        json::field<&R::osu_stable_path_override>("osuStablePathOverride", json::Presence::Optional),
        json::field<&R::selected_preset_id>("selectedPresetId", json::Presence::Optional),
        json::field<&R::selected_skin_id>("selectedSkinId", json::Presence::Optional),
        json::field<&R::key_counts>("keyCounts", json::Presence::Optional),
        json::field<&R::long_note_rule>("longNoteRule", json::Presence::Optional),
        json::field<&R::normal_note_rule>("normalNoteRule", json::Presence::Optional),
        json::field<&R::total_note_rule>("totalNoteRule", json::Presence::Optional),
        json::field<&R::max_combo_rule>("maxComboRule", json::Presence::Optional),
        json::field<&R::accuracy_rule>("accuracyRule", json::Presence::Optional),
        json::field<&R::pp_rule>("ppRule", json::Presence::Optional),
        json::field<&R::bpm_rule>("bpmRule", json::Presence::Optional),
        json::field<&R::hp_rule>("hpRule", json::Presence::Optional),
        json::field<&R::cs_rule>("csRule", json::Presence::Optional),
        json::field<&R::od_rule>("odRule", json::Presence::Optional),
        json::field<&R::duration_rule>("durationRule", json::Presence::Optional),
        json::field<&R::judgment_rules>("judgmentRules", json::Presence::Optional),
    };
    return read_fresh(v, "AutoRendererConfig", fields, default_auto_renderer_config(), out);
}

// Both keys are required, and AppConfig requires `discord` itself, so an incomplete object here
// makes the whole config unreadable.
Status read(const json::Value& v, DiscordConfig& out) {
    using R = DiscordConfig;
    static constexpr std::array fields{
        json::field<&R::enabled>("enabled", json::Presence::Required),
        json::field<&R::webhook_set>("webhookSet", json::Presence::Required),
    };
    return read_fresh(v, "DiscordConfig", fields, DiscordConfig{}, out);
}

// A required key that is missing fails the whole read. A key added later should therefore be
// optional, or configs saved before it stop loading; it also needs its line in to_json, or its
// value is lost on the next save.
Status read(const json::Value& v, AppConfig& out) {
    using R = AppConfig;
    using json::Presence;
    static constexpr std::array fields{
        json::field<&R::machine_id>("machineId", Presence::Optional),
        json::field<&R::user_id>("userId", Presence::Optional),
        json::field<&R::username>("username", Presence::Required),
        json::field<&R::user_avatar_url>("userAvatarUrl", Presence::Optional),
        json::field<&R::user_role>("userRole", Presence::Optional),
        json::field<&R::user_plan>("userPlan", Presence::Optional),
        json::field<&R::discord_linked>("discordLinked", Presence::Optional),
        json::field<&R::api_url>("apiUrl", Presence::Required),
        json::field<&R::frontend_url>("frontendUrl", Presence::Required),
        json::field<&R::resolution>("resolution", Presence::Required),
        json::field<&R::auto_renderer>("autoRenderer", Presence::Optional),
        json::field<&R::discord>("discord", Presence::Required),
        json::field<&R::is_server>("isServer", Presence::Required),
        json::field<&R::registered_user_id>("registeredUserId", Presence::Optional),
        json::field<&R::server_client_id>("serverClientId", Presence::Optional),
        json::field<&R::server_status>("serverStatus", Presence::Optional),
        json::field<&R::server_name>("serverName", Presence::Required),
        json::field<&R::server_gpu>("serverGpu", Presence::Required),
        json::field<&R::server_auto_reconnect>("serverAutoReconnect", Presence::Required),
        json::field<&R::show_discord_renderer_role>("showDiscordRendererRole", Presence::Optional),
        json::field<&R::show_gpu_in_status_image>("showGpuInStatusImage", Presence::Optional),
        json::field<&R::connect_worker_on_launch>("connectWorkerOnLaunch", Presence::Optional),
        json::field<&R::renderer_override_path>("rendererOverridePath", Presence::Required),
        json::field<&R::autostart>("autostart", Presence::Required),
        json::field<&R::start_minimized_to_tray>("startMinimizedToTray", Presence::Optional),
        json::field<&R::close_to_tray_on_exit>("closeToTrayOnExit", Presence::Optional),
        json::field<&R::imported_legacy_config>("importedLegacyConfig", Presence::Required),
    };
    return read_fresh(v, "AppConfig", fields, AppConfig{}, out);
}

// Takes the name as it comes; nothing here trims it or refuses an empty one.
Status read(const json::Value& v, RegisterServerInput& out) {
    static constexpr std::array fields{
        json::field<&RegisterServerInput::name>("name", json::Presence::Required),
    };
    return read_fresh(v, "RegisterServerInput", fields, RegisterServerInput{}, out);
}

// ---- Writers ----------------------------------------------------------------------------------

std::string_view to_text(AutoRendererSource s) {
    return json::enum_text(kSourceVariants, s);
}
std::string_view to_text(CountRuleOp op) {
    return json::enum_text(kOpVariants, op);
}
std::string_view to_text(Resolution r) {
    return json::enum_text(kResolutionVariants, r);
}

// Writes a whole number without a fraction, so 5.0 becomes 5, while 5.5 stays a double. NaN and
// the infinities become null, since JSON has no number for them.
json::Value rule_number_to_json(double value) {
    if (!std::isfinite(value)) return json::Value(nullptr);
    double whole = std::trunc(value);
    // 2^-52 is the gap between 1.0 and the next double, so from 1 upward any real fraction is at
    // least this large and is kept. Only values closer to zero than that lose theirs: 1e-17 is
    // written as 0.
    if (std::fabs(value - whole) >= 0x1p-52) return json::Value(value);
    // Whole numbers are written as integers (also -0, which becomes 0); those beyond the 64-bit
    // integer range as their exact decimal digits, which read back as the same value.
    if (whole >= 0.0 && whole < 0x1p64) return json::Value(static_cast<unsigned long long>(whole));
    // The bounds here and above keep the casts defined, as converting a double outside the
    // target's range is undefined behavior. 2^64 itself does not fit and is excluded; -2^63 fits
    // exactly and is included.
    if (whole < 0.0 && whole >= -0x1p63) return json::Value(static_cast<long long>(whole));
    // Reached by values such as 1e20, written as 100000000000000000000 with no exponent.
    return json::Value(json::IntegerText{fmt::format("{:.0f}", whole)});
}

// `maxValue` is written even when there is none, as null, which read_optional_rule_number turns
// back into none.
json::Value to_json(const CountRule& rule) {
    return json::Value::object()
        .add("enabled", rule.enabled)
        .add("op", to_text(rule.op))
        .add("value", rule_number_to_json(rule.value))
        .add("maxValue", rule.max_value ? rule_number_to_json(*rule.max_value) : json::Value(nullptr));
}

json::Value to_json(const JudgmentRules& rules) {
    return json::Value::object()
        .add("max", to_json(rules.max))
        .add("n300", to_json(rules.n300))
        .add("n200", to_json(rules.n200))
        .add("n100", to_json(rules.n100))
        .add("n50", to_json(rules.n50))
        .add("miss", to_json(rules.miss));
}

json::Value to_json(const AutoRendererConfig& c) {
    json::Array key_counts;
    key_counts.reserve(c.key_counts.size());
    // Widened to unsigned because std::uint8_t is usually a character type; this way 7 is stored
    // as the number 7, whatever the JSON value does with characters.
    for (std::uint8_t k : c.key_counts)
        key_counts.emplace_back(unsigned{k});
    return json::Value::object()
        .add("source", to_text(c.source))
        .add("osuStablePathOverride", c.osu_stable_path_override)
        .add("selectedPresetId", c.selected_preset_id)
        .add("selectedSkinId", c.selected_skin_id)
        .add("keyCounts", json::Value(std::move(key_counts)))
        .add("longNoteRule", to_json(c.long_note_rule))
        .add("normalNoteRule", to_json(c.normal_note_rule))
        .add("totalNoteRule", to_json(c.total_note_rule))
        .add("maxComboRule", to_json(c.max_combo_rule))
        .add("accuracyRule", to_json(c.accuracy_rule))
        .add("ppRule", to_json(c.pp_rule))
        .add("bpmRule", to_json(c.bpm_rule))
        .add("hpRule", to_json(c.hp_rule))
        .add("csRule", to_json(c.cs_rule))
        .add("odRule", to_json(c.od_rule))
        .add("durationRule", to_json(c.duration_rule))
        .add("judgmentRules", to_json(c.judgment_rules));
}

json::Value to_json(const DiscordConfig& d) {
    return json::Value::object().add("enabled", d.enabled).add("webhookSet", d.webhook_set);
}

// Writes all keys that the reader requires, so the result can be read back. Enums go out as their
// table text, for example "p1080", and the nested records through their own to_json.
json::Value to_json(const AppConfig& c) {
    return json::Value::object()
        .add("machineId", c.machine_id)
        .add("userId", c.user_id)
        .add("username", c.username)
        .add("userAvatarUrl", c.user_avatar_url)
        .add("userRole", c.user_role)
        .add("userPlan", c.user_plan)
        .add("discordLinked", c.discord_linked)
        .add("apiUrl", c.api_url)
        .add("frontendUrl", c.frontend_url)
        .add("resolution", to_text(c.resolution))
        .add("autoRenderer", to_json(c.auto_renderer))
        .add("discord", to_json(c.discord))
        .add("isServer", c.is_server)
        .add("registeredUserId", c.registered_user_id)
        .add("serverClientId", c.server_client_id)
        .add("serverStatus", c.server_status)
        .add("serverName", c.server_name)
        .add("serverGpu", c.server_gpu)
        .add("serverAutoReconnect", c.server_auto_reconnect)
        .add("showDiscordRendererRole", c.show_discord_renderer_role)
        .add("showGpuInStatusImage", c.show_gpu_in_status_image)
        .add("connectWorkerOnLaunch", c.connect_worker_on_launch)
        .add("rendererOverridePath", c.renderer_override_path)
        .add("autostart", c.autostart)
        .add("startMinimizedToTray", c.start_minimized_to_tray)
        .add("closeToTrayOnExit", c.close_to_tray_on_exit)
        .add("importedLegacyConfig", c.imported_legacy_config);
}

} // namespace pylo
