/*
 * Moves library presets and skins between JSON values and structs, in both directions. The read
 * functions hand json::read_record a compile-time table tying JSON keys to struct members, with a
 * mark saying whether a key may be missing. The to_json functions build the objects member by
 * member, and the two vector overloads share one template that calls the single-record overloads.
 * The key spellings appear once in a table and once in a writer, so a renamed key has to change in
 * both.
 */
#include "records/library_records.h"

namespace pylo {

namespace {

using json::kRequired;
using json::kOptional;

// The to_json call depends on T, so the overload is picked per element type. An empty vector gives
// an empty array.
template <typename T>
json::Value list_to_json(const std::vector<T>& items) {
    json::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(to_json(item));
    return json::Value(std::move(out));
}

} // namespace

// Every member after `name` has a default (null, false or none), so an array of two to five
// elements is a preset or a skin.
Status read(const json::Value& v, AutoRendererLibraryPreset& out) {
    using P = AutoRendererLibraryPreset;
    // Table order is also element order in the array form, so required entries stay first:
    // ["a","b"] gives id "a" and name "b". The config goes through free_field because it is raw
    // JSON, not a typed member.
    static constexpr std::array fields{
        json::field<&P::id>("id", kRequired),
        json::field<&P::name>("name", kRequired),
        json::free_field<&P::config>("config", kOptional),
        json::field<&P::is_default>("isDefault", kOptional),
        json::field<&P::updated_at>("updatedAt", kOptional),
    };
    return json::read_record(v, "AutoRendererLibraryPreset", fields, out);
}

Status read(const json::Value& v, AutoRendererLibrarySkin& out) {
    using S = AutoRendererLibrarySkin;
    // Position matters in the array form: a skin's third element is the default flag, where a
    // preset's third is its configuration.
    static constexpr std::array fields{
        json::field<&S::id>("id", kRequired),
        json::field<&S::name>("name", kRequired),
        json::field<&S::is_default>("isDefault", kOptional),
        json::field<&S::size_bytes>("sizeBytes", kOptional),
        json::field<&S::created_at>("createdAt", kOptional),
    };
    return json::read_record(v, "AutoRendererLibrarySkin", fields, out);
}

Status read(const json::Value& v, PresetsPayload& out) {
    // The list is required, so a payload without it is an error and not an empty library.
    static constexpr std::array fields{json::field<&PresetsPayload::presets>("presets", kRequired)};
    return json::read_record(v, "PresetsPayload", fields, out);
}

Status read(const json::Value& v, SkinsPayload& out) {
    static constexpr std::array fields{json::field<&SkinsPayload::skins>("skins", kRequired)};
    return json::read_record(v, "SkinsPayload", fields, out);
}

json::Value to_json(const AutoRendererLibraryPreset& preset) {
    return json::Value::object()
        .add("id", preset.id)
        .add("name", preset.name)
        .add("config", preset.config)
        .add("isDefault", preset.is_default)
        .add("updatedAt", preset.updated_at);
}

json::Value to_json(const AutoRendererLibrarySkin& skin) {
    return json::Value::object()
        .add("id", skin.id)
        .add("name", skin.name)
        .add("isDefault", skin.is_default)
        .add("sizeBytes", skin.size_bytes)
        .add("createdAt", skin.created_at);
}

json::Value to_json(const std::vector<AutoRendererLibraryPreset>& presets) { return list_to_json(presets); }
json::Value to_json(const std::vector<AutoRendererLibrarySkin>& skins) { return list_to_json(skins); }

} // namespace pylo
