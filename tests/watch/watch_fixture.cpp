/*
 * Prepares the sandbox that the watcher tests run in and reads back what a run left behind.
 * Installation, maps, tokens and account are put in place first; the client then works on them,
 * and the tests look at the history, the archive folder or the output of a shell command. The
 * account stored at sign-in and the one served as the profile are the same, so the two must be
 * changed together.
 */
#include "watch_fixture.h"

#include "records/text.h"
#include "state/config_store.h"
#include "state/history.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "watch/mapset_pack.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace pylo::testing {

std::filesystem::path fixture(std::string_view relative) {
    return std::filesystem::path(PYLO_FIXTURES_DIR) / "osu" / relative;
}

std::string test_jwt_expiring_in(std::int64_t seconds_from_now) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The exp claim is in whole seconds since the epoch, so 3600 gives a token that is valid for
    // an hour.
    return jwt_with_payload(R"({"sub":"u","exp":)" + std::to_string(now + seconds_from_now) + "}");
}

void WatchTest::sign_in() {
    // A failed ASSERT here returns from sign_in only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(write_secret(app->state(), SecretKind::ApiToken, test_jwt_expiring_in(3600)).ok());
    ASSERT_TRUE(write_secret(app->state(), SecretKind::RefreshToken, "refresh-1").ok());
    change_config([](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
    });
}

std::vector<HistoryEntry> WatchTest::history() {
    auto read = read_history(app->state().paths);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<HistoryEntry>{};
}

OsuStablePaths WatchTest::make_install() {
    std::filesystem::create_directories(osu_root() / "Data" / "r");
    std::filesystem::create_directories(osu_root() / "Songs");
    auto detected = detect_osu_stable(osu_root().string(), std::nullopt);
    EXPECT_TRUE(detected.ok()) << (detected.ok() ? "" : detected.error().display());
    // A function that returns a value cannot use ASSERT, so a failed detection is recorded above
    // and empty paths are returned.
    return detected.ok() ? *detected : OsuStablePaths{};
}

std::filesystem::path WatchTest::add_map(std::string_view fixture_map, const std::string& folder,
                                         const std::string& name) {
    const auto target = osu_root() / "Songs" / folder / name;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(fixture(fixture_map), target,
                               std::filesystem::copy_options::overwrite_existing);
    // copy_file takes over the permissions of the fixture, which may be read-only; adding the
    // owner's write bit lets a test change the copy.
    std::filesystem::permissions(target, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    return target;
}

void WatchTest::serve_profile() {
    server.on(
        "GET", api_path("/users/me"),
        TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":"USER","plan":"FREE"}})"));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is asked once more after the deadline, so a change during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::filesystem::path> WatchTest::archives_left() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Lists direct children only. A missing or unreadable folder sets ec and ends the loop without
    // an exception, so it gives an empty list.
    for (std::filesystem::directory_iterator it(local_mapset_dir(app->state().paths), ec), end;
         !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

CommandOutput run_command(const std::string& command) {
    CommandOutput out;
    // The redirection joins error output to the captured text. In a compound command line it would
    // apply to the last command only.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and is reported as -1, as is a pipe that
    // could not be opened.
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

} // namespace pylo::testing
