// The window's module belongs to its program: a module of another build put in place while the
// program runs (as a package upgrade renames its new files over the old) is never opened; the
// program goes on in the tray and says that it must be started again.

#include "e2e_support.h"
#include "shell/core/main_window.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The module `from` written to `to` with its build id changed in one byte: the same window, of
// another build as far as its identity tells.
bool write_other_build(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The note's header: name size 4, id size 20 (SHA-1), type NT_GNU_BUILD_ID, then "GNU".
    const unsigned char header[] = {4, 0, 0, 0, 20, 0, 0, 0, NT_GNU_BUILD_ID, 0, 0, 0, 'G', 'N', 'U', 0};
    const std::size_t at = bytes.find(std::string(reinterpret_cast<const char*>(header), sizeof header));
    if (at == std::string::npos) return false;
    bytes[at + sizeof header] = static_cast<char>(bytes[at + sizeof header] ^ 0x5a);
    std::ofstream out(to, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

bool maps_file(pid_t pid, const std::string& name) {
    return read_text("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// The program and its module copied to a folder of their own, with the stand-in beside them.
struct CopiedProgram {
    CopiedProgram() {
        char tmpl[] = "/tmp/pylo-module-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("no folder for the copied program");
        folder = tmpl;
        const char* program = std::getenv("PYLO_EXECUTABLE");
        if (!program) throw std::runtime_error("PYLO_EXECUTABLE is not set");
        fs::copy_file(program, folder / "pylo_e2e");
        fs::copy_file(PYLO_WINDOW_MODULE, folder / "pylo-window.so");
        if (!write_other_build(PYLO_WINDOW_MODULE, folder / "pylo-window.so.new"))
            throw std::runtime_error("the module has no build id");
        setenv("PYLO_COPIED_EXECUTABLE", (folder / "pylo_e2e").c_str(), 1);
    }
    ~CopiedProgram() {
        unsetenv("PYLO_COPIED_EXECUTABLE");
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    CopiedProgram(const CopiedProgram&) = delete;
    CopiedProgram& operator=(const CopiedProgram&) = delete;

    // The stand-in renamed over the module, as an upgrade replaces the file.
    void update_module() const { fs::rename(folder / "pylo-window.so.new", folder / "pylo-window.so"); }

    fs::path folder;
};

// Updated while it waits in the tray, then opened from the tray; updated before a start that shows
// its window. Either way no window, no WebKit, the program runs on and says what to do.
TEST_F(ShellEndToEnd, AWindowModuleOfAnotherBuildIsNeverOpened) {
    for (const bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "updated while in the tray" : "updated before a shown start");
        CopiedProgram copy;
        if (!minimized) copy.update_module();
        TrayHost tray;
        std::vector<std::string> args;
        if (minimized) args.push_back("--minimized-to-tray");
        Program program(home_, args, "", "PYLO_COPIED_EXECUTABLE");
        ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 60s)) << program.log();
        if (minimized) {
            ASSERT_TRUE(wait_until(
                [&] { return program.log().find("Main window started hidden to tray") != std::string::npos; }, 60s))
                << program.log();
            copy.update_module();
            ASSERT_TRUE(tray.click_menu_item("Open Pylo"));
        }
        const std::string told = std::string(shell::kUpdatedWhileRunningLog);
        EXPECT_TRUE(wait_until([&] { return program.log().find(told) != std::string::npos; }, 60s)) << program.log();
        EXPECT_TRUE(wait_until(
            [&] {
                for (const std::string& shown : tray.notifications())
                    if (shown.starts_with(std::string(shell::kUpdatedWhileRunningTitle) + ": ")) return true;
                return false;
            },
            30s));
        ASSERT_TRUE(program.running()) << program.log();
        EXPECT_FALSE(maps_file(program.pid(), "pylo-window.so"));
        EXPECT_FALSE(maps_file(program.pid(), "libwebkit2gtk"));
        EXPECT_TRUE(webkit_helpers_of(program.pid()).empty());
        EXPECT_FALSE(main_window());
    }
}

} // namespace
} // namespace pylo::testing
