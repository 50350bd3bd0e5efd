// Opening the window's module (web_window.h) and the settings the page's engine reads at start.

#include "shell/gtk/web_window.h"

#include "platform/process.h"
#include "shell/core/program_path.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pylo::shell {

void configure_page_script_engine() {
    // JavaScriptCore reads its options from the environment when it starts, in each process. The
    // programs we start are not ours to set up: a browser built on the same engine would run its
    // pages without the compilers too.
    constexpr const char* kNoCompilers = "JSC_useJIT";
    if (std::getenv(kNoCompilers)) return;
    ::setenv(kNoCompilers, "false", 1);
    platform::withhold_from_children(kNoCompilers);
}

namespace {

constexpr const char* kModuleName = "pylo-window.so";

// Beside the program (its build folder), then where the install lays it out. Opened once and never
// closed: the window's types stay registered with GLib for the rest of the process.
Result<MakeWebWindow> open_window_module() {
    static MakeWebWindow make = nullptr;
    if (make) return make;
    Result<std::filesystem::path> program = current_program_path();
    if (!program.ok()) return std::move(program).error();
    const std::filesystem::path folder = program.value().parent_path();
    std::vector<std::filesystem::path> places = {folder / kModuleName,
                                                 folder / PYLO_WINDOW_MODULE_DIR / kModuleName};
    if (std::string(PYLO_WINDOW_MODULE_DIR) != "../lib/pylo") places.push_back(folder / "../lib/pylo" / kModuleName);
    std::string failures;
    for (const std::filesystem::path& place : places) {
        std::error_code ec;
        if (!std::filesystem::exists(place, ec)) continue;
        // Bound lazily, as the libraries of a program are at its start: WebKit's libraries bind
        // thousands of symbols the window never calls.
        void* module = dlopen(place.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            failures += std::string("; ") + (why ? why : place.string());
            continue;
        }
        make = reinterpret_cast<MakeWebWindow>(dlsym(module, kMakeWebWindowSymbol));
        if (make) return make;
        failures += "; " + place.string() + " has no window";
    }
    return AppError::shell("cannot open the window's module " + std::string(kModuleName) + " beside " +
                           program.value().string() + " or in its lib/pylo folder" + failures);
}

} // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowSettings& settings, WebAssetTable assets,
                                                     std::string content_security_policy,
                                                     std::string user_style_sheet, WebWindowHandlers handlers) {
    Result<MakeWebWindow> make = open_window_module();
    if (!make.ok()) return std::move(make).error();
    return std::unique_ptr<WebWindow>(make.value()(settings, assets, std::move(content_security_policy),
                                                   std::move(user_style_sheet), std::move(handlers)));
}

} // namespace pylo::shell
