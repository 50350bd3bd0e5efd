#include "work/benchmark/benchmark_fixture.h"

#include "auth/token_expiry.h"
#include "state/config_store.h"
#include "state/secrets.h"

#include <algorithm>

namespace pylo::testing::bench {

namespace {

std::string base64url_text(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(value >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 63]);
    return out;
}

} // namespace

void BenchmarkTest::SetUp() {
    std::filesystem::create_directories(box.path("tmp"));
    box.set_env("TMPDIR", box.path("tmp").string());
    ManagedStateOptions options;
    options.endpoints.web_base_url = server.origin();
    options.endpoints.api_base_url = server.url("/api/v1");
    options.endpoints.github_api_base_url = server.url("/github");
    options.endpoints.ffmpeg_archive_url = server.localhost_url("/ffmpeg/ffmpeg-release-essentials.zip");
    options.extra_ca_pem = server.ca_pem();
    app = std::make_unique<RecordingApp>(box, std::move(options));
    auto made = Runtime::create(2, 4);
    ASSERT_TRUE(made.ok()) << made.error().display();
    runtime = std::move(made).value();
}

void BenchmarkTest::sign_in() {
    const auto exp = unix_now_seconds() + 3600;
    token_ = "eyJhbGciOiJIUzI1NiJ9." + base64url_text(R"({"sub":"u","exp":)" + std::to_string(exp) + "}") +
             ".c2ln";
    auto written = write_secret(app->state(), SecretKind::ApiToken, token_);
    ASSERT_TRUE(written.ok()) << written.error().display();
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

AppConfig BenchmarkTest::config() {
    auto loaded = load_config(app->state());
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    return loaded.ok() ? *loaded : AppConfig{};
}

void BenchmarkTest::change_config(const std::function<void(AppConfig&)>& change) {
    auto saved = modify_config(app->state(), [&](AppConfig& c) {
        change(c);
        return ok();
    });
    ASSERT_TRUE(saved.ok()) << saved.error().display();
}

std::filesystem::path BenchmarkTest::install_stand_in_renderer() {
    const std::filesystem::path renderer = box.path("renderer/pylo.exe");
    std::filesystem::create_directories(renderer.parent_path());
    std::filesystem::copy_file(std::string(PYLO_SOURCE_DIR) + "/tests/work/benchmark/stand_in_renderer.sh",
                               renderer, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(renderer, std::filesystem::perms::owner_all);
    box.set_env("PYLO_STAND_IN_LOG", stand_in_log().string());
    box.set_env("PYLO_STAND_IN_MODE", std::nullopt);
    return renderer;
}

std::vector<BenchmarkProgress> BenchmarkTest::progress_records() {
    std::vector<BenchmarkProgress> out;
    for (const auto& event : app->events()) {
        if (event.name != "app:state") continue;
        const json::Value* runtime_state = event.payload.find("runtime");
        const json::Value* record = runtime_state ? runtime_state->find("benchmark") : nullptr;
        if (!record || record->is_null()) continue;
        BenchmarkProgress p;
        if (!read(*record, p).ok()) continue;
        if (out.empty() || !(out.back() == p)) out.push_back(p);
    }
    return out;
}

bool BenchmarkTest::logged(std::string_view message) {
    auto messages = log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::vector<std::string> BenchmarkTest::temp_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(box.path("tmp"), ec))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace pylo::testing::bench
