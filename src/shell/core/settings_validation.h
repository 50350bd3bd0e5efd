#pragma once
// The checks of the settings form. Each gives the normalised value or the first failure, always
// an InvalidInput error whose message names the field. Nothing here touches files or the network
// except the osu!stable folder check, which looks at the file system.

#include "records/app_config.h"
#include "base/error.h"

#include <string>
#include <string_view>

namespace pylo::shell {

inline constexpr const char* kDiscordWebhookHost = "discord.com";
inline constexpr const char* kDiscordWebhookLegacyHost = "discordapp.com";

inline constexpr std::size_t kMaxServerNameCodePoints = 18;
inline constexpr std::size_t kMaxLibraryIdBytes = 128;

// Passes when `text` is an https address with the built-in address's host and path (trailing
// "/" ignored on both) and no query or fragment. Fails with "invalid URL: {text}" when the text
// is not a URL at all, else with "{label} must be {built-in address, serialised}".
Status validate_service_url(std::string_view text, std::string_view built_in, std::string_view label);

// value × 1000 rounded to the nearest whole number (halves away from zero), ÷ 1000.
double round_rule_number(double value);

// `value` (and `maxValue` when present) must be finite and not negative, also after rounding;
// an enabled rule's larger bound must not exceed `limit`. Gives the rule with both rounded.
Result<CountRule> validate_number_rule(const CountRule& rule, std::string_view label, double limit);

Result<JudgmentRules> validate_judgment_rules(const JudgmentRules& rules);

// Key counts (1 to 18, stored ascending without repeats), the osu!stable folder, the preset and
// skin ids, the eleven count rules and the judgement rules, in this order. The folder is looked
// at only when it differs from `stored_osu_stable_path` (the stored setting): a stored folder
// that is gone since (a drive unplugged) must not keep every other setting from being saved;
// the status shows it as not found, and the Auto Renderer refuses it when it starts.
Result<AutoRendererConfig> validate_auto_renderer_config(const AutoRendererConfig& config,
                                                         std::string_view stored_osu_stable_path = {});

// A path setting holds no control character (a NUL would cut the path where the system reads
// it, so that it names another file than the one shown): "{label} must not contain control
// characters".
Status validate_path_setting(std::string_view text, std::string_view label);

// The trimmed name, at most 18 code points.
Result<std::string> validate_server_name(std::string_view text);

// An https address on one of Discord's two webhook hosts, without "\", user information, white
// space or control characters (read as the HTTP client reads it).
Status validate_discord_webhook_url(std::string_view text);

// The webhook address as it is to be sent: rebuilt from the checked parts. The same failures.
Result<std::string> checked_discord_webhook_url(std::string_view text);

} // namespace pylo::shell
