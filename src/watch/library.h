#pragma once
// The Auto Renderer's preset and skin library on the service, for the web UI's choices.

#include "base/error.h"
#include "records/json.h"
#include "records/library_records.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace pylo {

class AppHandle;

struct AutoRendererLibrary {
    std::vector<AutoRendererLibraryPreset> presets;
    std::vector<AutoRendererLibrarySkin> skins;
    bool operator==(const AutoRendererLibrary&) const = default;
};

// {"presets": [...], "skins": [...]}, in that order.
json::Value to_json(const AutoRendererLibrary& library);

// The built-in skin: "default", "Default skin", isDefault true, no size, no date.
AutoRendererLibrarySkin default_library_skin();
// The signed-out library: no presets, only the built-in skin.
AutoRendererLibrary default_library_skins();

// Without a session: default_library_skins(), no request. Otherwise GET {apiUrl}/presets, then
// GET {apiUrl}/skins (only when the first succeeded); the skins follow the built-in one, less any
// whose id is exactly "default". 401: the session's check_api_response error; another status of
// 400 to 599: the HTTP client's status error; an undecodable body: Http.
boost::asio::awaitable<Result<AutoRendererLibrary>> get_auto_renderer_library(AppHandle& app);

} // namespace pylo
