#pragma once
// The service's reply envelope and its error records.
//
// Every reply but the renderer manifest is read in the data-only form: one key, `data`,
// required or optional per endpoint, everything else in the object ignored. The renderer
// manifest reply is read in the three-field form `success`, `data`, `error`. A failed reply's
// body is `ApiErrorResponse`.

#include "records/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace pylo {

enum class DataRule : std::uint8_t { Required, Optional };

// Data-only form. With DataRule::Optional an absent or null `data` is none.
template <typename T, DataRule Rule = DataRule::Optional>
struct ApiResponse {
    std::optional<T> data;
};

// With DataRule::Required a reply without `data`, or with `data` null, does not decode.
template <typename T>
struct ApiResponse<T, DataRule::Required> {
    T data{};
};

template <typename T>
using RequiredApiResponse = ApiResponse<T, DataRule::Required>;

struct ApiError {
    std::string message;
    bool operator==(const ApiError&) const = default;
};

// Three-field form.
template <typename T>
struct ApiStatusResponse {
    bool success = false;
    std::optional<T> data;
    std::optional<ApiError> error;
};

struct ApiErrorBody {
    std::string code;
    std::string message;
    bool operator==(const ApiErrorBody&) const = default;
};

struct ApiErrorResponse {
    std::optional<ApiErrorBody> error;
    bool operator==(const ApiErrorResponse&) const = default;
};

Status read(const json::Value& v, ApiError& out);
Status read(const json::Value& v, ApiErrorBody& out);
Status read(const json::Value& v, ApiErrorResponse& out);

template <typename T, DataRule Rule>
Status read(const json::Value& v, ApiResponse<T, Rule>& out) {
    using E = ApiResponse<T, Rule>;
    static constexpr json::Presence presence =
        Rule == DataRule::Required ? json::Presence::Required : json::Presence::Nullable;
    static constexpr std::array fields{json::field<&E::data>("data", presence)};
    return json::read_record(v, "ApiResponse", fields, out);
}

template <typename T>
Status read(const json::Value& v, ApiStatusResponse<T>& out) {
    using E = ApiStatusResponse<T>;
    static constexpr std::array fields{
        json::field<&E::success>("success", json::Presence::Required),
        json::field<&E::data>("data", json::Presence::Nullable),
        json::field<&E::error>("error", json::Presence::Nullable),
    };
    return json::read_record(v, "ApiResponse", fields, out);
}

// The text every undecodable reply body fails with (kind Http); the reader's detail is left out.
inline constexpr std::string_view kReplyDecodeError = "error decoding response body";

// Decodes a whole reply body as the record `E` (an envelope, or a record read on its own such
// as a GitHub release): exactly one JSON value with only blanks, tabs, CR and LF around it.
// Any failure is kind Http with kReplyDecodeError.
template <typename E>
Result<E> decode_reply(std::string_view body) {
    auto decoded = json::from_text<E>(body);
    if (!decoded.ok()) return AppError::http(std::string(kReplyDecodeError));
    return std::move(decoded).value();
}

} // namespace pylo
