/*
 * Turns the service's account record into the few plain settings fields that the UI reads.
 * Fetching and applying are separate steps: fetch_current_user touches no settings, and
 * apply_user_profile changes only a config in memory, so a caller can decide when and under which
 * lock to save. sync_account_profile joins the two, skipping the request when the stored account
 * is already complete and treating a rejected token as an answer rather than a failure.
 */
#include "auth/profile.h"

#include "auth/api.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "state/service_url.h"
#include "state/snapshot.h"

#include <boost/url/parse.hpp>

#include <array>

namespace pylo {

using boost::asio::awaitable;

namespace {

// Only the bytes a to z change, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// "scheme://host" of an absolute address, or none when it does not parse or has no host.
std::optional<std::string> url_origin(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    // The authority test rejects addresses that have a scheme but no host part, such as the mailto
    // kind.
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    return text::to_lower_ascii(parsed->scheme()) + "://" + text::to_lower_ascii(parsed->encoded_host());
}

std::string avatar_address(std::string_view api_base, std::string_view frontend_base,
                           const std::optional<std::string>& sent) {
    // An absent avatar and a blank one are treated alike: both give the empty string, which clears
    // the stored address.
    const std::string avatar = sent ? text::trimmed(*sent) : std::string();
    if (avatar.empty()) return {};
    if (text::starts_with(avatar, "https://")) return avatar;
    if (text::starts_with(avatar, "http://")) return {};
    // The avatar brings its own leading slash, so the slashes at the end of the base are trimmed
    // to leave just one between them.
    if (text::starts_with(avatar, "/")) return trim_trailing_slashes(frontend_base) + avatar;
    if (text::starts_with(avatar, "api/")) {
        // Only the origin of the API base is used, so a base ending in /v1 does not put /v1 before
        // "api/a.png". If the base does not parse, the frontend base stands in.
        std::string base = url_origin(api_base).value_or(std::string(frontend_base));
        return trim_trailing_slashes(base) + "/" + avatar;
    }
    return {};
}

// A sent "Pylo User" with "anna" stored gives "anna"; with a placeholder stored as well, the
// result is empty, so a placeholder is not written back to the settings.
std::string profile_username(std::string_view sent, std::string_view stored) {
    std::string fresh = text::trimmed(sent);
    if (!fresh.empty() && !is_placeholder_username(fresh)) return fresh;
    std::string kept = text::trimmed(stored);
    if (!is_placeholder_username(kept)) return kept;
    return {};
}

// The plan and avatar are not required, so their absence does not cause a request. A role that
// normalises to the empty string does, at each check.
bool account_complete(const AppConfig& config) {
    return !text::is_blank(config.user_id) && !text::is_blank(config.username) &&
           !text::is_blank(config.user_role);
}

} // namespace

bool is_placeholder_username(std::string_view name) {
    std::string_view core = text::trim(name);
    // The size is that of "pylo user", inner space included; a name with two spaces between the
    // words is ordinary.
    return core.size() == 9 && text::iequals_ascii(core, "pylo user");
}

std::string normalize_profile_label(const json::Value& value) {
    if (value.is_string()) return upper_ascii(text::trim(value.as_string()));
    if (!value.is_object()) return {};
    static constexpr std::array<std::string_view, 6> keys{"plan", "role", "name", "tier", "slug", "id"};
    for (std::string_view key : keys) {
        const json::Value* member = value.find(key);
        if (!member) continue;
        // Recursion lets a member be an object itself: {"role": {"name": "admin"}} gives "ADMIN".
        // A member that yields nothing does not stop the search, so {"plan": " ", "tier": "pro"}
        // gives "PRO".
        std::string label = normalize_profile_label(*member);
        if (!label.empty()) return label;
    }
    return {};
}

void apply_user_profile(AppConfig& config, std::string_view api_base, std::string_view frontend_base,
                        CurrentUser user) {
    config.user_id = std::move(user.id);
    // The stored name is read before it is replaced, as the fallback for a placeholder or empty
    // name.
    config.username = profile_username(user.username, config.username);
    config.user_avatar_url = avatar_address(api_base, frontend_base, user.avatar_url);
    config.user_role = normalize_profile_label(user.role);
    config.user_plan = normalize_profile_label(user.plan);
    // Missing link data counts as not linked, so an earlier true does not linger.
    config.discord_linked = user.linked_accounts && user.linked_accounts->discord;
}

awaitable<Result<CurrentUser>> fetch_current_user(AppHandle& app, std::string_view api_base,
                                                  const std::string& access_token) {
    HttpRequest request = HttpRequest::get(service_url(api_base, "/users/me"));
    request.with_bearer(access_token);
    with_service_reply_limits(request);
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await app.state().http_client->async_send(std::move(request)));
    // Tested before check_status so that a 401 becomes this particular Auth error, which
    // sync_account_profile recognises.
    if (response.status == 401) co_return AppError::auth(std::string(kSessionExpiredText));
    PYLO_CO_TRY(check_status(response));
    PYLO_CO_TRY_ASSIGN(ApiResponse<CurrentUser> reply, decode_reply<ApiResponse<CurrentUser>>(response.body));
    if (!reply.data) co_return AppError::auth("missing current user payload");
    co_return std::move(*reply.data);
}

awaitable<Result<bool>> sync_account_profile(AppHandle& app, const std::string& access_token) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig stored, co_await run_blocking([&] { return load_config(state); }));
    if (account_complete(stored)) co_return true;

    const std::string api_base = checked_service_base(stored.api_url, state.endpoints.api_base_url);
    const std::string frontend_base = checked_service_base(stored.frontend_url, state.endpoints.web_base_url);
    Result<CurrentUser> user = co_await fetch_current_user(app, api_base, access_token);
    if (!user.ok()) {
        // The whole error is compared with one built from the same constant as in
        // fetch_current_user, so the two places must change together. Returning false lets the
        // caller tell a rejected token from a failed request.
        if (user.error() == AppError::auth(std::string(kSessionExpiredText))) {
            push_log(app, "Desktop profile request was rejected; keeping cached local account");
            co_return false;
        }
        co_return std::move(user).error();
    }
    // The settings are read again for the change, so that what another task saved while the
    // request was under way stays.
    Result<AppConfig> saved = co_await run_blocking([&] {
        return modify_config(state, [&](AppConfig& config) {
            // The fetched account is moved out here, so it can fill the config only once.
            apply_user_profile(config, api_base, frontend_base, std::move(*user));
            return ok();
        });
    });
    if (!saved.ok()) co_return std::move(saved).error();
    // Sent only after the save succeeded, so listeners are not told of a profile that was not
    // stored.
    emit_app_state(app);
    co_return true;
}

} // namespace pylo
