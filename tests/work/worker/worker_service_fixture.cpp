#include "worker_service_fixture.h"

#include "records/text.h"

#include <algorithm>
#include <chrono>

namespace pylo::testing {

namespace {

std::string base64url_text(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
    return out;
}

std::string token_valid_for_an_hour() {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string payload = R"({"sub":"u-1","exp":)" + std::to_string(now + 3600) + "}";
    return "eyJhbGciOiJIUzI1NiJ9." + base64url_text(payload) + ".c2ln";
}

} // namespace

void WorkerServiceTest::SetUp() {
    ManagedStateOptions options;
    options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
    options.extra_ca_pem = server.ca_pem();
    app = std::make_unique<RecordingApp>(box, std::move(options));
    auto made = Runtime::create(2, 4);
    ASSERT_TRUE(made.ok()) << made.error().display();
    runtime = std::move(made).value();
    change_config([](AppConfig& c) { c.machine_id = kTestMachineId; });
}

void WorkerServiceTest::sign_in() {
    access_token_ = token_valid_for_an_hour();
    store_secret(SecretKind::ApiToken, access_token_);
    store_secret(SecretKind::RefreshToken, "refresh-1");
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

std::optional<std::string> WorkerServiceTest::secret(SecretKind kind) {
    auto value = read_secret(app->state(), kind);
    EXPECT_TRUE(value.ok()) << value.error().display();
    return value.ok() ? *value : std::nullopt;
}

void WorkerServiceTest::store_secret(SecretKind kind, std::string_view value) {
    auto written = write_secret(app->state(), kind, value);
    ASSERT_TRUE(written.ok()) << written.error().display();
}

AppConfig WorkerServiceTest::config() {
    auto loaded = load_config(app->state());
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return loaded.ok() ? *loaded : AppConfig{};
}

void WorkerServiceTest::change_config(const std::function<void(AppConfig&)>& change) {
    auto saved = modify_config(app->state(), [&](AppConfig& c) {
        change(c);
        return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().display();
}

std::string WorkerServiceTest::config_file_bytes() {
    return read_file(app->state().paths.config_file);
}

void WorkerServiceTest::store_registration() {
    change_config([](AppConfig& c) {
        c.is_server = true;
        c.registered_user_id = "u-1";
        c.server_client_id = "client-1";
        c.server_status = "ACTIVE";
        c.server_name = "Desk PC";
        c.server_gpu = "GPU X";
        c.server_auto_reconnect = true;
    });
}

std::vector<std::string> WorkerServiceTest::log_messages() {
    return app->log_messages();
}

bool WorkerServiceTest::logged(std::string_view message) {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::size_t WorkerServiceTest::requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        n += r.path == path;
    return n;
}

} // namespace pylo::testing
