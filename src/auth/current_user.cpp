/*
 * Decodes the signed-in account from JSON through tables that bind each member to its key and to a
 * rule for its absence, which json::read_record applies while filling the caller's record.
 */
#include "auth/current_user.h"

namespace pylo {

Status read(const json::Value& v, CurrentUserLinkedAccounts& out) {
    static constexpr std::array fields{
        json::field<&CurrentUserLinkedAccounts::discord>("discord", json::Presence::Optional),
    };
    return json::read_record(v, "CurrentUserLinkedAccounts", fields, out);
}

Status read(const json::Value& v, CurrentUser& out) {
    // Entries follow the declaration order of CurrentUser, which the array form depends on; a new
    // member must take the same place in both.
    static constexpr std::array fields{
        json::field<&CurrentUser::id>("id", json::Presence::Required),
        json::field<&CurrentUser::username>("username", json::Presence::Required),
        json::field<&CurrentUser::avatar_url>("avatarUrl", json::Presence::Nullable),
        json::free_field<&CurrentUser::role>("role", json::Presence::Nullable),
        json::free_field<&CurrentUser::plan>("plan", json::Presence::Nullable),
        json::field<&CurrentUser::linked_accounts>("linkedAccounts", json::Presence::Nullable),
    };
    return json::read_record(v, "CurrentUser", fields, out);
}

} // namespace pylo
