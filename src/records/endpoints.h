#pragma once
// The service's built-in addresses. Settings are pinned to these on every load and save; tests
// hand in a local server's addresses instead.

#include <string>

namespace pylo {

// The API base is always the web base followed by "/api/v1".
inline constexpr const char* kServiceWebBaseUrl = "https://pylo.app";
inline constexpr const char* kServiceApiBaseUrl = "https://pylo.app/api/v1";

struct ServiceEndpoints {
    std::string web_base_url = kServiceWebBaseUrl;
    std::string api_base_url = kServiceApiBaseUrl;
};

} // namespace pylo
