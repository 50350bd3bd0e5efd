/*
 * Without PYLO_PAGE_TEST_HOOK both functions are stubs. With it, they read their settings from the
 * environment at each call, and the script hook builds one function body from the page number, an
 * optional wait and the file's text, then prints the outcome from a callback.
 */
#include "shell/gtk/test_hook.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "shell/gtk/web_window.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pylo::shell {

#ifndef PYLO_PAGE_TEST_HOOK

void run_test_hook_if_requested(WebWindow&, int) {}

std::optional<std::chrono::milliseconds> page_release_delay_for_tests() {
    return std::nullopt;
}

#else

std::optional<std::chrono::milliseconds> page_release_delay_for_tests() {
    const std::string text = platform::get_env("PYLO_TEST_PAGE_RELEASE_MS").value_or("");
    // Checked first because strtoul on an empty text also stops at the terminator, which would
    // pass for a delay of 0.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text.c_str(), &end, 10);
    // The whole text must be a number: "1500" gives 1500 ms, while "1500ms" stops at the 'm' and
    // gives no delay.
    if (*end != '\0') return std::nullopt;
    return std::chrono::milliseconds(ms);
}

void run_test_hook_if_requested(WebWindow& window, int page_number) {
    std::optional<std::string> file = platform::get_env("PYLO_TEST_PAGE_SCRIPT");
    if (!file || file->empty()) return;
    Result<std::string> body = fs::read_file(*file);
    if (!body.ok()) {
        std::printf("PYLO_TEST_ERROR cannot read the test script: %s\n", body.error().message().c_str());
        std::fflush(stdout);
        return;
    }
    // Sent as soon as the page is committed; unless asked to run at once, the page itself waits for
    // its load event, which spares the round trip of the load's end through this process.
    static constexpr const char* kAfterLoad =
        "if (document.readyState !== 'complete')\n"
        "  await new Promise((r) => window.addEventListener('load', () => r(), { once: true }));\n";
    const bool at_commit = platform::get_env("PYLO_TEST_PAGE_SCRIPT_WHEN").value_or("") == "committed";
    // The page number is declared first so that the file's text can use it. The wait tests
    // readyState because a load event that has already fired would never resolve the promise.
    std::string script = "const pyloPage = " + std::to_string(page_number) + ";\n" +
                         (at_commit ? std::string() : std::string(kAfterLoad)) + *body;
    window.run_page_function(script, [](bool ok, std::string text) {
        // Line breaks become spaces so that a reader can take one line as one outcome.
        for (char& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        std::printf("%s %s\n", ok ? "PYLO_TEST_RESULT" : "PYLO_TEST_ERROR", text.c_str());
        std::fflush(stdout);
    });
}

#endif

} // namespace pylo::shell
