#pragma once
// The signed-in account as the service describes it in the reply of GET /users/me.

#include "records/json.h"
#include "base/error.h"

#include <optional>
#include <string>

namespace pylo {

// Accounts of other services linked to the account. `discord` must be a boolean when present;
// absent it is false.
struct CurrentUserLinkedAccounts {
    bool discord = false;
    bool operator==(const CurrentUserLinkedAccounts&) const = default;
};

// Members in declaration order (the order of the array form, which has exactly six elements).
// `role` and `plan` are free values, null when absent; they become labels only through
// normalize_profile_label.
struct CurrentUser {
    std::string id;
    std::string username;
    std::optional<std::string> avatar_url;
    json::Value role;
    json::Value plan;
    std::optional<CurrentUserLinkedAccounts> linked_accounts;
    bool operator==(const CurrentUser&) const = default;
};

Status read(const json::Value& v, CurrentUserLinkedAccounts& out);
Status read(const json::Value& v, CurrentUser& out);

} // namespace pylo
