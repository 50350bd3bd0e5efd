#pragma once
// The service's built-in addresses. Settings are pinned to these on every load and save; tests
// hand in a local server's addresses instead.

#include <string>

namespace pylo {

// The API base is always the web base followed by "/api/v1".
inline constexpr const char* kServiceWebBaseUrl = "https://pylo.app";
inline constexpr const char* kServiceApiBaseUrl = "https://pylo.app/api/v1";
// The GitHub REST API, where the renderer's and the client's latest releases are looked up.
inline constexpr const char* kGitHubApiBaseUrl = "https://api.github.com";
// The public FFmpeg release-essentials build for 64-bit Windows (a ZIP archive); its SHA-256 is
// published at the same address followed by ".sha256".
inline constexpr const char* kFfmpegArchiveUrl = "https://www.gyan.dev/ffmpeg/builds/ffmpeg-release-essentials.zip";
// Country flags of intro cards: "{base}/{code}.png" with the code in lower case, 40 px high.
inline constexpr const char* kFlagImageBaseUrl = "https://flagcdn.com/h40";

struct ServiceEndpoints {
    std::string web_base_url = kServiceWebBaseUrl;
    std::string api_base_url = kServiceApiBaseUrl;
    std::string github_api_base_url = kGitHubApiBaseUrl;
    std::string ffmpeg_archive_url = kFfmpegArchiveUrl;
    std::string flag_image_base_url = kFlagImageBaseUrl;
};

} // namespace pylo
