#include "shell/core/webhook_test.h"

#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/json.h"
#include "shell/core/session_commands.h"

#include <fmt/format.h>

namespace pylo::shell {

namespace {

// Every occurrence of `secret` in `text` becomes "[webhook]".
void mask(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[webhook]");
        at += 9;
    }
}

// The address, the part of it after the host (path, query and fragment) and its last path
// segment (a Discord webhook's token), so that a text naming only a part, as a redirect's target
// may, is masked too.
AppError without_address(const AppError& error, const std::string& address) {
    std::string text = error.message();
    mask(text, address);
    std::size_t scheme = address.find("://");
    std::size_t path =
        scheme == std::string::npos ? std::string::npos : address.find_first_of("/?#", scheme + 3);
    if (path != std::string::npos && path + 1 < address.size()) {
        std::string_view rest = std::string_view(address).substr(path);
        mask(text, rest);
        std::string_view segments = rest.substr(0, rest.find_first_of("?#"));
        while (!segments.empty() && segments.back() == '/')
            segments.remove_suffix(1);
        std::string_view last = segments.substr(segments.rfind('/') + 1);
        if (!last.empty()) mask(text, last);
    }
    return AppError(error.kind(), std::move(text));
}

} // namespace

boost::asio::awaitable<Result<bool>> post_webhook_test_message(const HttpClient& client,
                                                               const std::string& address,
                                                               std::chrono::milliseconds limit) {
    json::Value body = json::Value::object();
    body.add("content", kWebhookTestContent);
    HttpRequest request = HttpRequest::post(address).with_json(json::to_compact(body));
    Result<HttpResponse> response = co_await with_timeout(
        client.async_send(std::move(request)), limit,
        AppError::http(fmt::format("no answer from the Discord webhook within {} seconds",
                                   std::chrono::ceil<std::chrono::seconds>(limit).count())));
    if (!response.ok()) co_return without_address(response.error(), address);
    co_return response->is_success();
}

} // namespace pylo::shell
