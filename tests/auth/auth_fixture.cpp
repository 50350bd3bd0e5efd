#include "auth_fixture.h"

#include <chrono>

namespace pylo::testing {

namespace {

std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6})
            out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    return out;
}

} // namespace

std::string jwt_with_payload(std::string_view payload_json) {
    return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload_json) + ".c2ln";
}

std::string jwt_expiring_in(std::int64_t seconds_from_now) {
    const auto now = static_cast<std::int64_t>(unix_now_seconds());
    return jwt_with_payload(R"({"sub":"u","exp":)" + std::to_string(now + seconds_from_now) + "}");
}

void AuthTest::SetUp() {
    ManagedStateOptions options;
    options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
    options.extra_ca_pem = server.ca_pem();
    app = std::make_unique<RecordingApp>(box, std::move(options));
    auto made = Runtime::create(2, 4);
    ASSERT_TRUE(made.ok()) << made.error().display();
    runtime = std::move(made).value();
}

std::optional<std::string> AuthTest::secret(SecretKind kind) {
    auto value = read_secret(app->state(), kind);
    EXPECT_TRUE(value.ok()) << value.error().display();
    return value.ok() ? *value : std::nullopt;
}

void AuthTest::store_secret(SecretKind kind, std::string_view value) {
    auto written = write_secret(app->state(), kind, value);
    ASSERT_TRUE(written.ok()) << written.error().display();
}

AppConfig AuthTest::config() {
    auto loaded = load_config(app->state());
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return loaded.ok() ? *loaded : AppConfig{};
}

void AuthTest::change_config(const std::function<void(AppConfig&)>& change) {
    auto saved = modify_config(app->state(), [&](AppConfig& c) {
        change(c);
        return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().display();
}

void AuthTest::store_account(std::string id, std::string name, std::string role) {
    change_config([&](AppConfig& c) {
        c.user_id = id;
        c.username = name;
        c.user_role = role;
    });
}

std::vector<std::string> AuthTest::log_messages() {
    std::vector<std::string> out;
    auto runtime_state = app->state().runtime.lock();
    for (const std::string& line : runtime_state->logs) {
        const std::size_t blank = line.find(' ');
        out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return out;
}

bool AuthTest::logged(std::string_view message) {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::string AuthTest::log_file() {
    std::error_code ec;
    const auto file = app->state().paths.logs_dir / "latest.log";
    if (!std::filesystem::exists(file, ec)) return {};
    return read_file(file);
}

std::size_t AuthTest::requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        n += r.path == path;
    return n;
}

} // namespace pylo::testing
