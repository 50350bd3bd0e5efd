/*
 * Runs the client's code against the local HTTPS server from inside a test. SetUp turns the
 * server's addresses and CA into options, builds the application handle from them, and then makes
 * the runtime on which coroutines are run. The other helpers read and change secrets, config and
 * log through that same handle, so they need start_client to have succeeded.
 */
#include "support/service_client.h"

#include "state/config_store.h"

#include <algorithm>

namespace pylo::testing {

void ServiceClientTest::SetUp() {
    start_client(client_options());
}

ManagedStateOptions ServiceClientTest::client_options() const {
    ManagedStateOptions options;
    options.endpoints.web_base_url = server.origin();
    options.endpoints.api_base_url = server.url("/api/v1");
    options.extra_ca_pem = server.ca_pem();
    return options;
}

void ServiceClientTest::start_client(ManagedStateOptions options) {
    app = std::make_unique<RecordingApp>(box, std::move(options));
    auto made = Runtime::create(2, 4);
    ASSERT_TRUE(made.ok()) << made.error().display();
    runtime = std::move(made).value();
}

std::optional<std::string> ServiceClientTest::secret(SecretKind kind) {
    // A gtest ASSERT works only in a function returning void, so a failed read is recorded with
    // EXPECT and the caller gets an empty value.
    auto value = read_secret(app->state(), kind);
    EXPECT_TRUE(value.ok()) << value.error().display();
    return value.ok() ? *value : std::nullopt;
}

void ServiceClientTest::store_secret(SecretKind kind, std::string_view value) {
    auto written = write_secret(app->state(), kind, value);
    ASSERT_TRUE(written.ok()) << written.error().display();
}

AppConfig ServiceClientTest::config() {
    auto loaded = load_config(app->state());
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return loaded.ok() ? *loaded : AppConfig{};
}

void ServiceClientTest::change_config(const std::function<void(AppConfig&)>& change) {
    auto saved = modify_config(app->state(), [&](AppConfig& c) {
        change(c);
        return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().display();
}

bool ServiceClientTest::logged(std::string_view message) {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::size_t ServiceClientTest::requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        n += r.path == path;
    return n;
}

} // namespace pylo::testing
