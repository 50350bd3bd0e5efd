/*
 * Builds the sandboxed client the benchmark tests run against and turns what it emitted into
 * values they can compare. SetUp has to come first, since sign_in writes the token and the account
 * through the running client. Later, progress_records() extracts the benchmark records from the
 * emitted state events, and progress_shown() matches them against the records a test expects to
 * have been sent.
 */
#include "work/benchmark/benchmark_fixture.h"

#include "support/wine_support.h"

#include "auth/token_expiry.h"
#include "state/config_store.h"
#include "state/secrets.h"
#include "state/snapshot.h"

#include <fmt/format.h>

#include <algorithm>

namespace pylo::testing::bench {

void BenchmarkTest::SetUp() {
    std::filesystem::create_directories(box.path("tmp"));
    // Set before the client starts, so that everything it does from then on sees the sandbox's
    // folder.
    box.set_env("TMPDIR", box.path("tmp").string());
    ManagedStateOptions options = client_options();
    // Only the tests that run the Windows stand-in through Wine touch it.
    options.wine_prefix = shared_wine_prefix();
    options.endpoints.github_api_base_url = server.url("/github");
    options.endpoints.ffmpeg_archive_url = server.localhost_url("/ffmpeg/ffmpeg-release-essentials.zip");
    start_client(std::move(options));
}

void BenchmarkTest::sign_in() {
    const auto exp = unix_now_seconds() + 3600;
    token_ = jwt_with_payload(R"({"sub":"u","exp":)" + std::to_string(exp) + "}");
    auto written = write_secret(app->state(), SecretKind::ApiToken, token_);
    // On failure this leaves sign_in() without writing the account, but the calling test goes on.
    ASSERT_TRUE(written.ok()) << written.error().display();
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

std::filesystem::path BenchmarkTest::install_stand_in_renderer() {
    const std::filesystem::path renderer = box.path("renderer/pylo.exe");
    std::filesystem::create_directories(renderer.parent_path());
    std::filesystem::copy_file(std::string(PYLO_SOURCE_DIR) + "/tests/work/benchmark/stand_in_renderer.sh",
                               renderer, std::filesystem::copy_options::overwrite_existing);
    // The copy is started as a program, so its owner needs the execute permission.
    std::filesystem::permissions(renderer, std::filesystem::perms::owner_all);
    box.set_env("PYLO_STAND_IN_LOG", stand_in_log().string());
    // Clears any mode left in the environment; a test that wants a failing renderer sets one after
    // this call.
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
        // State events repeat the current record when something else changed. Just neighbours are
        // folded: A A B A becomes A B A.
        if (out.empty() || !(out.back() == p)) out.push_back(p);
    }
    return out;
}

::testing::AssertionResult BenchmarkTest::progress_shown(const std::vector<BenchmarkProgress>& sent) {
    const std::vector<BenchmarkProgress> shown = progress_records();
    const auto describe = [](const std::vector<BenchmarkProgress>& records) {
        std::string out;
        for (const auto& r : records)
            out += fmt::format("\n  {} {} {}", r.phase, r.percent, r.message);
        return out;
    };
    std::size_t at = 0; // the first record of `sent` not matched yet
    for (const auto& record : shown) {
        // The search starts after the last match, so a record shown late or twice finds no partner
        // and runs off the end.
        std::size_t next = at;
        while (next < sent.size() && !(sent[next] == record))
            ++next;
        if (next == sent.size())
            return ::testing::AssertionFailure()
                   << "shown out of order or never sent: " << record.message << "\nshown:" << describe(shown)
                   << "\nsent:" << describe(sent);
        // Skipped records are fine while the next one has the same kind. With kinds a, a, b sent
        // and b shown first, the second a is followed by b, so the check fails there. The index
        // skipped + 1 is at most next, which is in range.
        for (std::size_t skipped = at; skipped < next; ++skipped)
            if (progress_kind(sent[skipped]) != progress_kind(sent[skipped + 1]))
                return ::testing::AssertionFailure()
                       << "the last record of a step was not shown: " << sent[skipped].message
                       << "\nshown:" << describe(shown);
        at = next + 1;
    }
    // Nothing follows the final sent record to stand in for it, so it must itself have been shown.
    if (at != sent.size())
        return ::testing::AssertionFailure() << "the last records were not shown:" << describe(shown);
    return ::testing::AssertionSuccess();
}

std::vector<std::string> BenchmarkTest::temp_entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(box.path("tmp"), ec))
        out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace pylo::testing::bench
