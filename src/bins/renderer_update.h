#pragma once
// Whether the renderer in use is the current build: looks only (no download, no file written,
// no setting changed). The digest decides currency, not the version text.

#include "base/error.h"
#include "records/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace pylo {

class AppHandle;

struct RendererUpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    bool installed = false;
    bool custom_override = false;
    std::string release_url;
    std::string asset_name;
    std::uint64_t size_bytes = 0;
    std::string install_path;
    bool operator==(const RendererUpdateInfo&) const = default;
};

// Members in the order currentVersion, latestVersion, updateAvailable, installed,
// customOverride, releaseUrl, assetName, sizeBytes, installPath.
json::Value to_json(const RendererUpdateInfo& info);

// Resolves the latest source (its failure is returned, even with a custom renderer), then
// reports the custom renderer, or compares the managed executable's digest with the latest.
boost::asio::awaitable<Result<RendererUpdateInfo>> check_renderer_update(AppHandle& app);

} // namespace pylo
