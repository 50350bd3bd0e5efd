#pragma once
// A client against the local HTTPS server acting as the service and as the GitHub API, with a
// stand-in renderer (a shell script that exits 0) to serve from either.

#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/renderer_manifest.h"
#include "state/managed_state.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pylo::testing {

// A stand-in renderer: a POSIX shell script that prints one line and exits with `code`.
std::string stand_in_renderer(int code = 0, std::string_view marker = "stand-in");

class ProvisionTest : public ::testing::Test {
  protected:
    void SetUp() override;

    template <typename T> T run(asio::awaitable<T> task) { return block_on(*runtime, std::move(task)); }

    // A stored session (an access token valid for an hour and a complete account), so that
    // ensure_fresh_session hands out the token without a request.
    void sign_in();
    // The manifest of `exe` as the service describes it.
    static std::string service_manifest_reply(const std::string& exe, std::string_view version = "1.4.0");
    static RendererManifest manifest_of(const std::string& exe, std::string_view version = "1.4.0");
    // Serves `exe` from the service: its manifest and its download.
    void serve_from_service(const std::string& exe, std::string_view version = "1.4.0");
    // Serves `exe` from the GitHub release with tag v{version}.
    void serve_from_release(const std::string& exe, std::string_view version = "2.0.0");

    std::string access_token;
    AppConfig config();
    void change_config(const std::function<void(AppConfig&)>& change);
    std::vector<std::string> log_messages() { return app->log_messages(); }
    std::size_t requests_to(std::string_view path) const;
    std::vector<RecordedRequest> requests_with_path(std::string_view path) const;
    std::vector<std::string> bin_entries() const;

    std::string api(std::string_view path) const { return "/api/v1" + std::string(path); }
    std::filesystem::path bin() const { return app->state().paths.bin_dir; }

    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
};

} // namespace pylo::testing
