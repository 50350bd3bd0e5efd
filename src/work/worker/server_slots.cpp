/*
 * Asks the service how many renderer slots are free and digs the number out of a reply that may
 * take several shapes. The fetch loads the settings for the base address, checks the status,
 * parses the body and hands it to the reader, which tries the known places in turn.
 */
#include "work/worker/server_slots.h"

#include "auth/api.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/api_envelope.h"
#include "state/app_handle.h"
#include "state/config_store.h"
#include "state/managed_state.h"

#include <array>
#include <limits>

namespace pylo {

namespace {

// A null pointer stands for an absent member and gives no count, so callers can pass lookups
// unchecked.
std::optional<std::int64_t> slot_integer(const json::Value* value) {
    if (!value) return std::nullopt;
    switch (value->type()) {
    case json::Type::Signed:
        return value->as_signed();
    case json::Type::Unsigned:
        // Checked before the cast, which would turn 9223372036854775808 into a negative count.
        if (value->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value->as_unsigned());
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<std::int64_t> read_slot_count(const json::Value& value) {
    const json::Value* data = value.find("data");
    // Order decides: {"available": 3, "data": {"slots": 5}} gives 3. An unusable candidate does
    // not end the search: {"slots": "4", "available": 2} gives 2.
    const std::array<const json::Value*, 5> candidates{
        &value,
        value.find("slots"),
        value.find("available"),
        data ? data->find("slots") : nullptr,
        data ? data->find("available") : nullptr,
    };
    for (const json::Value* candidate : candidates)
        if (auto count = slot_integer(candidate)) return count;
    return std::nullopt;
}

boost::asio::awaitable<Result<std::int64_t>> fetch_server_slots(AppHandle& app) {
    ManagedState& state = app.state();
    PYLO_CO_TRY_ASSIGN(AppConfig config, co_await run_blocking([&] { return load_config(state); }));
    HttpRequest request = HttpRequest::get(service_url(config.api_url, "/servers/slots"));
    PYLO_CO_TRY_ASSIGN(HttpResponse response, co_await state.http_client->async_send(std::move(request)));
    // The status is judged before the body, so an error page that is not JSON is reported by its
    // status.
    PYLO_CO_TRY(check_status(response));
    Result<json::Value> body = json::parse(response.body);
    if (!body.ok()) co_return AppError::http(std::string(kReplyDecodeError));
    std::optional<std::int64_t> count = read_slot_count(*body);
    // Tests whether a count was found, not its value, so 0 is returned as a count.
    if (!count) co_return AppError::invalid_input(std::string(kSlotsMissingText));
    co_return *count;
}

} // namespace pylo
