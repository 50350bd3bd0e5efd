/*
 * Maps the service's two token replies from JSON onto their structs, each through a table of field
 * names and presence rules given to json::read_record.
 */
#include "auth/token_records.h"

namespace pylo {

Status read(const json::Value& v, RefreshTokens& out) {
    static constexpr std::array fields{
        json::field<&RefreshTokens::access_token>("accessToken", json::Presence::Required),
        json::field<&RefreshTokens::refresh_token>("refreshToken", json::Presence::Required),
    };
    return json::read_record(v, "RefreshTokens", fields, out);
}

Status read(const json::Value& v, CliTokenExchange& out) {
    static constexpr std::array fields{
        json::field<&CliTokenExchange::token>("token", json::Presence::Required),
        json::field<&CliTokenExchange::refresh_token>("refreshToken", json::Presence::Nullable),
    };
    return json::read_record(v, "CliTokenExchange", fields, out);
}

} // namespace pylo
