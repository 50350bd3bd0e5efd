#pragma once
// A client against the local HTTPS server acting as the service and as the GitHub API, with a
// stand-in renderer (a shell script that exits 0) to serve from either.

#include "platform/runtime.h"
#include "records/app_config.h"
#include "records/renderer_manifest.h"
#include "state/managed_state.h"
#include "support/service_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pylo::testing {

// A 200 reply carrying `body` as `content_type`.
inline TestReply bytes_reply(std::string body, std::string content_type) {
    TestReply reply = TestReply::text(200, std::move(body));
    reply.content_type = std::move(content_type);
    return reply;
}

// A stand-in renderer: a POSIX shell script that prints one line and exits with `code`.
std::string stand_in_renderer(int code = 0, std::string_view marker = "stand-in");

class ProvisionTest : public ServiceClientTest {
  protected:
    // The client, with the GitHub API and the FFmpeg archive on the server too.
    void SetUp() override;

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
    std::vector<RecordedRequest> requests_with_path(std::string_view path) const;
    std::vector<std::string> bin_entries() const;

    std::string api(std::string_view path) const { return "/api/v1" + std::string(path); }
    std::filesystem::path bin() const { return app->state().paths.bin_dir; }
};

} // namespace pylo::testing
