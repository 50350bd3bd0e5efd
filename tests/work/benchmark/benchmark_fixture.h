#pragma once
// A signed-in client against a local HTTPS service for the benchmark's tests: the application
// handle in a sandbox (its temporary folder inside the sandbox too), a runtime, and readers of
// what the code under test left behind (progress records, log lines, temporary files).

#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/runtime_records.h"
#include "support/service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pylo::testing::bench {

// A clock that stands still until a test moves it; thread-safe.
class ManualClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    void set(std::chrono::nanoseconds since_zero) { ns_ = since_zero.count(); }

  private:
    std::atomic<std::int64_t> ns_{1'000'000'000};
};

class BenchmarkTest : public ServiceClientTest {
  protected:
    // The client, its temporary folder in the sandbox, the GitHub API and the FFmpeg archive on
    // the server too.
    void SetUp() override;

    // A fresh access token and a complete account, so the session check makes no request.
    void sign_in();
    std::string token() const { return token_; }
    std::string api(std::string_view path) const { return "/api/v1" + std::string(path); }

    // The benchmark records the snapshots carried, consecutive repeats folded into one.
    std::vector<BenchmarkProgress> progress_records();
    // Whether the page showed `sent` as the state shows progress: in order, nothing that was not
    // sent, and the last record of each run of one kind (progress_kind) at least; the records
    // before it in the run may have merged while they waited for the writer.
    ::testing::AssertionResult progress_shown(const std::vector<BenchmarkProgress>& sent);
    // Files and folders left in the sandbox's temporary folder.
    std::vector<std::string> temp_entries() const;
    std::filesystem::path temp_dir() const { return box.path("tmp"); }
    // Copies the stand-in renderer script to `pylo.exe` in the sandbox (see
    // stand_in_renderer.sh); its arguments are recorded in stand_in_log().
    std::filesystem::path install_stand_in_renderer();
    std::filesystem::path stand_in_log() const { return box.path("argv.log"); }

  private:
    std::string token_;
};

} // namespace pylo::testing::bench
