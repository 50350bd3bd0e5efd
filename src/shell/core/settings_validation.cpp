/*
 * Checks and normalises the values of the settings form before they are stored. Each check either
 * gives an InvalidInput error with a text for the user, or succeeds, in several cases with the
 * cleaned value to store in place of the typed one. The automatic renderer's settings go through
 * one function that runs the path, id and number checks in turn and stops at the first failure.
 * The number rules share one path: round, refuse what is not finite or is negative, then compare
 * with a limit. Nothing is kept between calls.
 */
#include "shell/core/settings_validation.h"

#include "osu/osu_stable.h"
#include "platform/url_check.h"
#include "records/text.h"
#include "state/service_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace pylo::shell {

namespace {

bool is_scheme_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_scheme_char(char c) {
    return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Whether the text is a URL at all by the WHATWG rules, as far as the check needs to know: an
// https address must parse as one; another special scheme must have a valid host the same way;
// any other scheme is opaque and parses; text without a scheme is relative and does not.
bool is_url(std::string_view text) {
    if (parse_https_url(text)) return true;
    std::string_view s = text;
    // Leading spaces and control characters are skipped, so that they do not count as part of the
    // scheme.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20)
        s.remove_prefix(1);
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_scheme_start(s[0])) return false;
    std::string scheme;
    for (char c : s.substr(0, colon)) {
        // Tabs and line breaks inside the scheme are dropped, not refused: "ht", a tab and "tp:"
        // read as "http".
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (!is_scheme_char(c)) return false;
        scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // An https text that got this far has already failed parse_https_url above.
    if (scheme == "https") return false;
    // The host check is borrowed by putting "https:" before what follows the colon. A file URL
    // passes whatever follows, since it may have no host.
    if (scheme == "http" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file")
        return parse_https_url("https:" + std::string(s.substr(colon + 1))).has_value() || scheme == "file";
    return true;
}

// The built-in address as a URL serialises: an empty path is written as "/".
std::string serialised(std::string_view built_in) {
    std::string out(built_in);
    std::size_t scheme_end = out.find("://");
    // The search starts three characters on, past "://", so that the slashes of the scheme are not
    // taken for the start of the path.
    std::size_t path_start =
        scheme_end == std::string::npos ? std::string::npos : out.find('/', scheme_end + 3);
    if (path_start == std::string::npos) out += '/';
    return out;
}

AppError not_finite(std::string_view label, std::string_view what) {
    return AppError::invalid_input(std::string(label) + std::string(what) +
                                   " must be a non-negative finite number");
}

// Rounds a bound and checks it before and after: a value so large that the rounding overflows
// would be written as null and make the settings file unreadable.
Result<double> checked_bound(double v, std::string_view label, std::string_view what) {
    // NaN fails isfinite, so it cannot slip past the comparison; -0 is not below 0 and gets
    // through to the last line.
    if (!std::isfinite(v) || v < 0) return not_finite(label, what);
    double rounded = round_rule_number(v);
    // The rounding multiplies by 1000 first, so a finite 1e306 becomes infinite here.
    if (!std::isfinite(rounded)) return not_finite(label, what);
    return rounded + 0.0; // -0 becomes 0
}

// A blank id means no preset. The length limit counts bytes after trimming, and an id of exactly
// the limit passes.
Result<std::optional<std::string>> validate_preset_id(const std::optional<std::string>& id) {
    if (!id) return std::optional<std::string>{};
    std::string trimmed = text::trimmed(*id);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (trimmed.size() > kMaxLibraryIdBytes) return AppError::invalid_input("Preset id is too long");
    return std::optional<std::string>{std::move(trimmed)};
}

// Unlike a preset, a skin is always named: a blank id becomes "default".
Result<std::string> validate_skin_id(std::string_view id) {
    std::string trimmed = text::trimmed(id);
    if (trimmed.empty()) return std::string("default");
    if (trimmed.size() > kMaxLibraryIdBytes) return AppError::invalid_input("Skin id is too long");
    return trimmed;
}

constexpr double kCountLimit = 5'000'000;

} // namespace

// Gives only a verdict. Text that is no URL and a URL other than the built-in one get different
// messages; on success save_settings_locally stores the built-in address, not the typed text.
Status validate_service_url(std::string_view text, std::string_view built_in, std::string_view label) {
    if (!is_url(text)) return AppError::invalid_input("invalid URL: " + std::string(text));
    if (matches_service_url(text, built_in)) return ok();
    return AppError::invalid_input(std::string(label) + " must be " + serialised(built_in));
}

// Keeps three decimals, with halves going away from zero: 98.7654 becomes 98765.4, then 98765,
// then 98.765.
double round_rule_number(double value) {
    return std::round(value * 1000.0) / 1000.0;
}

Result<CountRule> validate_number_rule(const CountRule& rule, std::string_view label, double limit) {
    CountRule out = rule;
    PYLO_TRY_ASSIGN(out.value, checked_bound(rule.value, label, ""));
    if (rule.max_value) {
        PYLO_TRY_ASSIGN(double max, checked_bound(*rule.max_value, label, " max"));
        out.max_value = max;
    }
    double largest = out.max_value ? std::max(out.value, *out.max_value) : out.value;
    if (out.enabled && largest > limit)
        return AppError::invalid_input(fmt::format("{} is above the supported safety limit of {}", label, limit));
    return out;
}

// The result starts from defaults, not from a copy, so a rule added to JudgmentRules needs its own
// line here or its saved value is lost.
Result<JudgmentRules> validate_judgment_rules(const JudgmentRules& rules) {
    JudgmentRules out;
    PYLO_TRY_ASSIGN(out.max, validate_number_rule(rules.max, "MAX count", kCountLimit));
    PYLO_TRY_ASSIGN(out.n300, validate_number_rule(rules.n300, "300 count", kCountLimit));
    PYLO_TRY_ASSIGN(out.n200, validate_number_rule(rules.n200, "200 count", kCountLimit));
    PYLO_TRY_ASSIGN(out.n100, validate_number_rule(rules.n100, "100 count", kCountLimit));
    PYLO_TRY_ASSIGN(out.n50, validate_number_rule(rules.n50, "50 count", kCountLimit));
    PYLO_TRY_ASSIGN(out.miss, validate_number_rule(rules.miss, "Miss count", kCountLimit));
    return out;
}

// Starts from a copy, so a field with no check below passes through as the form sent it.
Result<AutoRendererConfig> validate_auto_renderer_config(const AutoRendererConfig& config,
                                                         std::string_view stored_osu_stable_path) {
    AutoRendererConfig out = config;

    std::set<std::uint8_t> keys;
    for (std::uint8_t k : config.key_counts) {
        if (k < 1 || k > 18) return AppError::invalid_input("Key count filters must stay between 1K and 18K");
        keys.insert(k);
    }
    // The set drops duplicates and sorts: 7, 4, 7 is stored as 4, 7.
    out.key_counts.assign(keys.begin(), keys.end());

    PYLO_TRY(validate_path_setting(config.osu_stable_path_override, "osu!stable path"));
    // A path equal to the stored one is kept without looking at the folder again, so a folder that
    // has since gone does not block saving other settings. An empty stored path never counts as
    // unchanged, so the form's text is then checked even if it is empty too.
    if (stored_osu_stable_path.empty() || text::trim(config.osu_stable_path_override) != stored_osu_stable_path) {
        PYLO_TRY_ASSIGN(out.osu_stable_path_override, validate_osu_stable_root(config.osu_stable_path_override));
    } else {
        out.osu_stable_path_override = std::string(stored_osu_stable_path);
    }
    PYLO_TRY_ASSIGN(out.selected_preset_id, validate_preset_id(config.selected_preset_id));
    PYLO_TRY_ASSIGN(out.selected_skin_id, validate_skin_id(config.selected_skin_id));

    struct RuleCheck {
        CountRule AutoRendererConfig::*rule;
        std::string_view label;
        double limit;
    };
    // The array size must follow the number of rows: a size too large compiles, but leaves rows
    // whose null member pointer the loop below would use.
    static constexpr std::array<RuleCheck, 11> kRules = {{
        {&AutoRendererConfig::long_note_rule, "Long note count", kCountLimit},
        {&AutoRendererConfig::normal_note_rule, "Normal note count", kCountLimit},
        {&AutoRendererConfig::total_note_rule, "Total note count", kCountLimit},
        {&AutoRendererConfig::max_combo_rule, "Max combo", kCountLimit},
        {&AutoRendererConfig::accuracy_rule, "Accuracy", 100},
        {&AutoRendererConfig::pp_rule, "PP", 100'000},
        {&AutoRendererConfig::bpm_rule, "BPM", 10'000},
        {&AutoRendererConfig::hp_rule, "HP", 20},
        {&AutoRendererConfig::cs_rule, "CS", 18},
        {&AutoRendererConfig::od_rule, "OD", 20},
        {&AutoRendererConfig::duration_rule, "Duration", 86'400},
    }};
    for (const RuleCheck& check : kRules) {
        PYLO_TRY_ASSIGN(out.*check.rule, validate_number_rule(config.*check.rule, check.label, check.limit));
    }
    PYLO_TRY_ASSIGN(out.judgment_rules, validate_judgment_rules(config.judgment_rules));
    return out;
}

Status validate_path_setting(std::string_view text, std::string_view label) {
    for (char c : text) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
        // below 0x20 without the cast.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            return AppError::invalid_input(std::string(label) + " must not contain control characters");
    }
    return ok();
}

// The limit counts code points after trimming, so an accented letter of two UTF-8 bytes can count
// as one.
Result<std::string> validate_server_name(std::string_view text) {
    std::string trimmed = text::trimmed(text);
    if (text::count_code_points(trimmed) > kMaxServerNameCodePoints)
        return AppError::invalid_input("server name must be " + std::to_string(kMaxServerNameCodePoints) +
                                       " characters or fewer");
    return trimmed;
}

// Gives the address as parsed, which test_discord_webhook posts to instead of the stored text. The
// host must equal one of the two known names exactly. Neither message repeats the text, because
// the address is kept as a secret.
Result<std::string> checked_discord_webhook_url(std::string_view text) {
    if (!is_url(text)) return AppError::invalid_input("invalid Discord webhook URL");
    auto parts = platform::parse_checked_https_url(text::trim(text));
    if (parts && (parts->host == kDiscordWebhookHost || parts->host == kDiscordWebhookLegacyHost))
        return std::move(parts->url);
    return AppError::invalid_input(std::string("Discord webhook must be an HTTPS ") + kDiscordWebhookHost +
                                   "/" + kDiscordWebhookLegacyHost + " URL");
}

// For callers that need the verdict alone: the parsed address is dropped, and checked_webhook
// stores the trimmed text as typed.
Status validate_discord_webhook_url(std::string_view text) {
    PYLO_TRY(checked_discord_webhook_url(text));
    return ok();
}

} // namespace pylo::shell
