#pragma once
// The service's library of Auto Renderer presets and skins (the `data` of GET /presets and
// GET /skins), read and written back for the web UI. A preset's configuration is passed
// through untouched apart from its objects' members coming out sorted by key.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

struct AutoRendererLibraryPreset {
    std::string id;
    std::string name;
    json::Value config; // absent: null
    bool is_default = false;
    std::optional<std::string> updated_at;
    bool operator==(const AutoRendererLibraryPreset&) const = default;
};

struct AutoRendererLibrarySkin {
    std::string id;
    std::string name;
    bool is_default = false;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> created_at;
    bool operator==(const AutoRendererLibrarySkin&) const = default;
};

struct PresetsPayload {
    std::vector<AutoRendererLibraryPreset> presets;
    bool operator==(const PresetsPayload&) const = default;
};

struct SkinsPayload {
    std::vector<AutoRendererLibrarySkin> skins;
    bool operator==(const SkinsPayload&) const = default;
};

Status read(const json::Value& v, AutoRendererLibraryPreset& out);
Status read(const json::Value& v, AutoRendererLibrarySkin& out);
Status read(const json::Value& v, PresetsPayload& out);
Status read(const json::Value& v, SkinsPayload& out);

// Written for the web UI with all five members in declaration order (none as null).
json::Value to_json(const AutoRendererLibraryPreset& preset);
json::Value to_json(const AutoRendererLibrarySkin& skin);
json::Value to_json(const std::vector<AutoRendererLibraryPreset>& presets);
json::Value to_json(const std::vector<AutoRendererLibrarySkin>& skins);

} // namespace pylo
