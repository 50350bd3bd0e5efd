#pragma once
// A client in a sandbox against a local HTTPS service, with a runtime for the Auto Renderer's
// coroutines, a fake osu!stable installation and helpers for the session and the settings.

#include "base/error.h"
#include "osu/osu_stable.h"
#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/history_entry.h"
#include "support/service_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "osu/osu_files.h" // the tests' builders of osu! files (and PrintTo of AppError)

namespace pylo::testing {

std::filesystem::path fixture(std::string_view relative); // below the fixtures' osu/ folder

// The pi map and a replay on it (fixtures), with the map's MD5.
inline constexpr const char* kPiMap = "maps/mania/pi_4k.osu";
inline constexpr const char* kPiReplay = "replays/mania/pi__lxLucasxl.osr";
inline constexpr const char* kPiMd5 = "570c730970513ca195c38f89e21d893f";

// A token that expires `seconds_from_now` seconds from now.
std::string test_jwt_expiring_in(std::int64_t seconds_from_now);

class WatchTest : public ServiceClientTest {
  protected:
    // A fresh access token, a refresh token and a complete account: no profile request follows.
    void sign_in();
    std::vector<HistoryEntry> history();

    // The osu!stable root in the sandbox (Data/r and Songs made), detected.
    OsuStablePaths make_install();
    std::filesystem::path osu_root() const { return box.path("osu!"); }
    // Copies a fixture map into Songs/<folder>/<name>.
    std::filesystem::path add_map(std::string_view fixture_map, const std::string& folder,
                                  const std::string& name);
    // Answers the profile request of every watcher start with the signed-in account.
    void serve_profile();
    // Files below the temporary archive folder.
    std::vector<std::filesystem::path> archives_left();
};

// Runs a command line and gives its exit status and standard output.
struct CommandOutput {
    int status = -1;
    std::string output;
};
CommandOutput run_command(const std::string& command);
std::string shell_quote(const std::string& text);

// Polls `condition` every 5 ms until it holds or `limit` passes; gives its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace pylo::testing
