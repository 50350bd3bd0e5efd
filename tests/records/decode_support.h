#pragma once
// Helpers for the record tables: decode a text as a record, and edit a parsed JSON object.

#include "records/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pylo::testing {

template <typename T>
Result<T> decode(std::string_view text) {
    return json::from_text<T>(text);
}

// The decoding failure's message, or "<decoded>" when the text decoded.
template <typename T>
std::string decode_error(std::string_view text) {
    auto r = decode<T>(text);
    if (r.ok()) return "<decoded>";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Json) << text;
    return r.error().message();
}

inline json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// `object` with `key` set to `value` (replacing a member with that key, else appended).
inline json::Value with(json::Value object, std::string_view key, json::Value value) {
    if (json::Value* member = object.find(key)) *member = std::move(value);
    else object.add(std::string(key), std::move(value));
    return object;
}

inline json::Value without(json::Value object, std::string_view key) {
    auto& members = object.as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    return object;
}

} // namespace pylo::testing
