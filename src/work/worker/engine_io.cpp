/*
 * Builds the text frames the worker sends and sorts the text it receives. For sending, settings
 * become a socket address and the namespace connect frame, and a name with an optional payload
 * becomes an event frame. For receiving, classify_inbound compares prefixes and leaves JSON bodies
 * to two parsers that give none when the text does not fit, so a malformed packet ends as Ignored
 * and not as an error. No state is kept between calls.
 */
#include "work/worker/engine_io.h"

#include "auth/api.h"
#include "records/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace pylo {

namespace {

constexpr std::string_view kAckPrefix = "40/workers";
constexpr std::string_view kRejectPrefix = "44/workers,";
constexpr std::string_view kDisconnectPrefix = "41/workers";
constexpr std::string_view kEventPrefix = "42/workers,";

// "40/workers" alone or followed by a comma: "40/workers2" names another namespace.
bool is_namespace_packet(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    // The size comparison comes first, so the character after the prefix is read only when there
    // is one.
    return text.size() == prefix.size() || text[prefix.size()] == ',';
}

} // namespace

Result<std::string> build_worker_socket_url(std::string_view api_base_url) {
    auto parsed = boost::urls::parse_uri(api_base_url);
    if (!parsed) return AppError::invalid_input(fmt::format("invalid API URL: {}", api_base_url));
    boost::urls::url url(*parsed);
    if (url.scheme_id() != boost::urls::scheme::https)
        return AppError::invalid_input("worker socket URL must use HTTPS");
    try {
        url.set_scheme("wss");
    } catch (const std::exception&) {
        return AppError::invalid_input("invalid worker socket scheme");
    }
    std::string path(url.encoded_path());
    // Without this a path of "/base/" would become "/base//socket.io/".
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    std::string prefix = path;
    // A path "/pylo/api/v1" is cut at 5 and gives "/pylo/socket.io/"; one without "/api/v" is kept
    // whole, and "/api/v1" leaves an empty prefix.
    if (auto at = path.find("/api/v"); at != std::string::npos) prefix = path.substr(0, at);
    url.set_encoded_path(prefix + "/socket.io/");
    url.set_encoded_query("EIO=4&transport=websocket");
    return std::string(url.buffer());
}

std::optional<std::string> normalize_gpu_name(std::string_view text) {
    std::string name = text::trimmed(text);
    if (name.empty() || text::iequals_ascii(name, "unknown")) return std::nullopt;
    return name;
}

WorkerSocketAuth worker_socket_auth(const AppConfig& config, std::string token) {
    WorkerSocketAuth auth;
    auth.gpu = normalize_gpu_name(config.server_gpu).value_or("Unknown");
    // Only a blank name is replaced; any other is sent as stored, outer spaces included, whereas
    // the GPU name is trimmed.
    auth.machine_name =
        text::is_blank(config.server_name) ? std::string(kDefaultWorkerMachineName) : config.server_name;
    auth.token = std::move(token);
    return auth;
}

std::string namespace_connect_frame(const WorkerSocketAuth& auth) {
    // The keys go in already sorted; a new one belongs at its sorted place.
    json::Value body = json::Value::object();
    body.add("gpu", auth.gpu)
        .add("machineName", auth.machine_name)
        .add("os", auth.os)
        .add("protocolVersion", auth.protocol_version)
        .add("token", auth.token);
    return "40/workers," + json_request_body(body);
}

std::string worker_event_frame(std::string_view name, const json::Value& payload) {
    json::Value array = json::Value::array();
    array.push(json::Value(name)).push(payload);
    return std::string(kEventPrefix) + json_request_body(array);
}

std::string bare_worker_event_frame(std::string_view name) {
    json::Value array = json::Value::array();
    array.push(json::Value(name));
    return std::string(kEventPrefix) + json_request_body(array);
}

std::string worker_attempt_id(const std::string& job_id, const std::optional<std::string>& attempt_id) {
    if (attempt_id && !text::is_blank(*attempt_id)) return *attempt_id;
    return job_id;
}

std::string worker_attempt_id(const JobAssignment& job) {
    return worker_attempt_id(job.id, job.attempt_id);
}

std::optional<std::string> parse_namespace_rejection(std::string_view text) {
    if (text.size() < kRejectPrefix.size() || !text.starts_with(kRejectPrefix)) return std::nullopt;
    // The JSON parser allows white space around the one value and nothing else.
    auto value = json::parse(text.substr(kRejectPrefix.size()));
    // Broken JSON gives none, so classify_inbound ends with Ignored for it, not Rejected.
    if (!value.ok()) return std::nullopt;
    if (value->is_object()) {
        if (const json::Value* message = value->find("message"); message && message->is_string())
            return message->as_string();
    }
    if (value->is_string()) return value->as_string();
    // Valid JSON of another shape, such as 7 or an object without a text message, still counts as
    // a rejection and gets this fixed text.
    return std::string("worker namespace rejected connection");
}

std::optional<WorkerEvent> parse_worker_event(std::string_view text) {
    if (text.size() < kEventPrefix.size() || !text.starts_with(kEventPrefix)) return std::nullopt;
    auto value = json::parse(text.substr(kEventPrefix.size()));
    if (!value.ok() || !value->is_array()) return std::nullopt;
    const json::Array& items = value->as_array();
    if (items.empty() || !items.front().is_string()) return std::nullopt;
    WorkerEvent event;
    event.name = items.front().as_string();
    // Elements after the second are dropped.
    if (items.size() > 1) event.payload = items[1];
    return event;
}

// The tests match disjoint texts, so at most one applies. "2" must be the whole message: "2x"
// falls through to Ignored, as does "44/workers" alone, since kRejectPrefix includes the comma.
InboundPacket classify_inbound(std::string_view text) {
    if (!text.empty() && text.front() == '0') return inbound::Open{};
    if (text == "2") return inbound::Ping{};
    if (is_namespace_packet(text, kAckPrefix)) return inbound::Accepted{};
    if (auto rejection = parse_namespace_rejection(text)) return inbound::Rejected{std::move(*rejection)};
    if (is_namespace_packet(text, kDisconnectPrefix)) return inbound::NamespaceClosed{};
    if (auto event = parse_worker_event(text)) return std::move(*event);
    return inbound::Ignored{};
}

} // namespace pylo
