/*
 * Builds the managed state's options from environment variables in the test build, and returns the
 * defaults otherwise. The keyring prompter and the Wine prefix are handled before the service
 * origin is looked at, so they work without one. The endpoints are set last, once the origin has
 * passed its check and any named CA file has been read.
 */
#include "shell/gtk/test_service.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/keyring.h"

#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pylo::shell {

#ifndef PYLO_PAGE_TEST_HOOK

ManagedStateOptions state_options_for_test_service() { return {}; }

#else

namespace {

bool is_loopback_https_origin(std::string_view origin) {
    auto parsed = boost::urls::parse_absolute_uri(origin);
    if (!parsed || parsed->scheme() != "https" || !parsed->has_authority()) return false;
    if (!parsed->encoded_path().empty() || parsed->has_query() || parsed->has_userinfo()) return false;
    const std::string host = parsed->host();
    return host.rfind("127.", 0) == 0 || host == "localhost";
}

// A user who takes PYLO_TEST_KEYRING_DECLINE_MS milliseconds at each of the keyring's prompts and
// then declines it.
void use_declining_prompter() {
    std::optional<std::string> ms = platform::get_env("PYLO_TEST_KEYRING_DECLINE_MS");
    if (!ms || ms->empty()) return;
    const auto wait = std::chrono::milliseconds(std::strtol(ms->c_str(), nullptr, 10));
    // The delay is captured by value, so the prompter does not depend on this function's locals.
    // Returning false is the refusal, given after the sleep on whichever thread asks.
    platform::set_keyring_prompter([wait](const std::string&) {
        std::this_thread::sleep_for(wait);
        std::printf("PYLO_TEST_PROMPT declined\n");
        std::fflush(stdout);
        return false;
    });
}

} // namespace

ManagedStateOptions state_options_for_test_service() {
    ManagedStateOptions options;
    use_declining_prompter();
    // A Wine prefix the tests share, since making one takes seconds.
    std::optional<std::string> prefix = platform::get_env("PYLO_TEST_WINE_PREFIX");
    if (prefix && !prefix->empty()) options.wine_prefix = std::filesystem::path(*prefix);
    std::optional<std::string> origin = platform::get_env("PYLO_TEST_SERVICE_ORIGIN");
    if (!origin || origin->empty()) return options;
    if (!is_loopback_https_origin(*origin)) {
        std::fprintf(stderr, "PYLO_TEST_SERVICE_ORIGIN ignored: not a loopback https origin\n");
        // A refused origin leaves the endpoints at their defaults but keeps the Wine prefix set
        // above.
        return options;
    }
    std::optional<std::string> ca_file = platform::get_env("PYLO_TEST_SERVICE_CA_FILE");
    // The CA file is optional: without one, the origin is still used and no extra certificate is
    // added.
    if (ca_file && !ca_file->empty()) {
        Result<std::string> pem = fs::read_file(*ca_file);
        if (!pem.ok()) {
            std::fprintf(stderr, "PYLO_TEST_SERVICE_CA_FILE ignored: %s\n", pem.error().display().c_str());
            return ManagedStateOptions{};
        }
        options.extra_ca_pem = std::move(pem).value();
    }
    options.endpoints.web_base_url = *origin;
    options.endpoints.api_base_url = *origin + "/api/v1";
    return options;
}

#endif

} // namespace pylo::shell
