/*
 * Maps the JSON keys of the three error records to their members through static tables and leaves
 * the decoding to json::read_record, which also gets each record's name.
 */
#include "records/api_envelope.h"

namespace pylo {

Status read(const json::Value& v, ApiError& out) {
    static constexpr std::array fields{json::field<&ApiError::message>("message", json::Presence::Required)};
    return json::read_record(v, "ApiError", fields, out);
}

Status read(const json::Value& v, ApiErrorBody& out) {
    static constexpr std::array fields{
        json::field<&ApiErrorBody::code>("code", json::Presence::Required),
        json::field<&ApiErrorBody::message>("message", json::Presence::Required),
    };
    return json::read_record(v, "ApiErrorBody", fields, out);
}

// A body whose `error` is absent or null still decodes, with no error held.
Status read(const json::Value& v, ApiErrorResponse& out) {
    static constexpr std::array fields{
        json::field<&ApiErrorResponse::error>("error", json::Presence::Nullable),
    };
    return json::read_record(v, "ApiErrorResponse", fields, out);
}

} // namespace pylo
