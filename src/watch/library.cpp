/*
 * Fetches presets and skins one after the other with a single session token and merges them into
 * one library. The session check comes first, and without a token the built-in library is the
 * answer. Any failed request or undecodable reply ends the whole lookup, so a caller never gets
 * presets without the skins reply.
 */
#include "watch/library.h"

#include "auth/api.h"
#include "auth/session.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/managed_state.h"

namespace pylo {

namespace {

using boost::asio::awaitable;

// One library request: the body of a 2xx answer, or the error the conventions give.
awaitable<Result<std::string>> fetch_library_body(AppHandle& app, const std::string& url,
                                                  const std::string& token) {
    HttpRequest request = HttpRequest::get(url);
    request.with_bearer(token);
    PYLO_CO_TRY_ASSIGN(HttpResponse response,
                       co_await app.state().http_client->async_send(std::move(request)));
    // Handled before check_status so that the session code sees the 401. Even when that check
    // succeeds the request is not repeated here: the caller gets an auth error and has to start
    // the action again.
    if (response.status == 401) {
        Result<HttpResponse> checked = co_await check_api_response(app, std::move(response));
        if (!checked.ok()) co_return std::move(checked).error();
        co_return AppError::auth("session refreshed; retry the action");
    }
    PYLO_CO_TRY(check_status(response));
    co_return std::move(response.body);
}

} // namespace

json::Value to_json(const AutoRendererLibrary& library) {
    json::Value out = json::Value::object();
    out.add("presets", to_json(library.presets));
    out.add("skins", to_json(library.skins));
    return out;
}

AutoRendererLibrarySkin default_library_skin() {
    return AutoRendererLibrarySkin{"default", "Default skin", true, std::nullopt, std::nullopt};
}

AutoRendererLibrary default_library_skins() {
    return AutoRendererLibrary{{}, {default_library_skin()}};
}

awaitable<Result<AutoRendererLibrary>> get_auto_renderer_library(AppHandle& app) {
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> token, co_await ensure_fresh_session(app));
    if (!token) co_return default_library_skins();
    // The config is read through run_blocking because this coroutine must not block its own
    // thread; capturing app by reference works since the coroutine waits for the result.
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&app] { return load_config(app.state()); }));

    PYLO_CO_TRY_ASSIGN(std::string presets_body,
                       co_await fetch_library_body(app, service_url(config.api_url, "/presets"), *token));
    PYLO_CO_TRY_ASSIGN(auto presets, decode_reply<ApiResponse<PresetsPayload>>(presets_body));
    PYLO_CO_TRY_ASSIGN(std::string skins_body,
                       co_await fetch_library_body(app, service_url(config.api_url, "/skins"), *token));
    PYLO_CO_TRY_ASSIGN(auto skins, decode_reply<ApiResponse<SkinsPayload>>(skins_body));

    AutoRendererLibrary library;
    // A reply without data is no error; it leaves the presets empty.
    if (presets.data) library.presets = std::move(presets.data->presets);
    // Added before the service's skins so that it stays first; skipping their "default" below
    // keeps that id unique in the list.
    library.skins.push_back(default_library_skin());
    if (skins.data)
        for (AutoRendererLibrarySkin& skin : skins.data->skins)
            if (skin.id != "default") library.skins.push_back(std::move(skin));
    co_return library;
}

} // namespace pylo
