#pragma once
// The count of free public renderer slots, as the service publishes it. The request needs no
// sign-in: it carries no credentials and no machine identity, and its status is judged by the
// HTTP client's own rule, so a 401 never touches the stored session.

#include "base/error.h"
#include "records/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace pylo {

class AppHandle;

inline constexpr std::string_view kSlotsMissingText = "server slots response missing slots";

// The first usable count in a reply whose shape is not fixed: the value itself, its member
// `slots`, its member `available`, then `data.slots` and `data.available`. Only a JSON integer
// within the signed 64-bit range counts; strings, fractions and exponents (3.0 too) are skipped.
std::optional<std::int64_t> read_slot_count(const json::Value& value);

// Loads the settings and asks GET {API base}/servers/slots. The count is returned unchanged
// (0 and negative ones included; callers decide what they mean). Nothing is stored or logged.
// Errors: the settings' load error; Http for a transport failure, a status of 400 to 599 (the
// HTTP client's status text) or a body that is not JSON; InvalidInput kSlotsMissingText when
// the body holds no usable count. Runs on the awaiting coroutine's executor.
boost::asio::awaitable<Result<std::int64_t>> fetch_server_slots(AppHandle& app);

} // namespace pylo
