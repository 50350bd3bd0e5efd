// A start that cannot go on says so in a dialog on the display, the same text on standard error;
// a damaged settings file can be kept aside and the program started with the default settings.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDialogTitle = "Pylo Desktop Client cannot start";
// The page reports once the program has started and answers it.
constexpr const char* kStartedScript =
    "const state = JSON.parse(await window.webkit.messageHandlers.pylo.postMessage("
    "JSON.stringify({ cmd: 'get_app_state', args: {} })));\n"
    "return { page: pyloPage, answered: state !== null };\n";
// Standard error joined to standard output, which the test reads.
const std::vector<std::string> kJoinedOutput{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};

class StartFailureEndToEnd : public ShellEndToEnd {
  protected:
    fs::path config_dir() const { return home_ / ".config/Pylo/Pylo Desktop Client/config"; }

    void damage_settings() {
        fs::create_directories(config_dir());
        std::ofstream(config_dir() / "config.json") << kDamaged;
    }

    // The dialog, once it is shown.
    std::optional<unsigned long> dialog(std::chrono::milliseconds limit = 90s) {
        std::optional<unsigned long> found;
        wait_until(
            [&] {
                found = display_.find_window(kDialogTitle);
                return found && display_.viewable(*found);
            },
            limit);
        return found;
    }

    static constexpr const char* kDamaged = "{\n  \"username\": \"cu";
};

TEST_F(StartFailureEndToEnd, DamagedSettingsAreKeptAsideAndTheProgramStartsWithTheDefaults) {
    damage_settings();
    std::vector<std::string> launcher = kJoinedOutput;
    Program program(home_, {}, kStartedScript, "PYLO_EXECUTABLE", launcher);
    const fs::path copy = config_dir() / "config.json.corrupt";
    // The advice on standard error names the file and the name it would be kept under.
    std::optional<std::string> advice = program.line_starting("The settings file ", 90s);
    ASSERT_TRUE(advice);
    EXPECT_NE(advice->find((config_dir() / "config.json").string()), std::string::npos) << *advice;
    EXPECT_NE(advice->find(copy.string()), std::string::npos) << *advice;
    std::optional<unsigned long> shown = dialog();
    ASSERT_TRUE(shown) << "no dialog on the display";
    EXPECT_FALSE(program.line_starting("PYLO_TEST_RESULT ", 2s)) << "the program went on before the answer";

    ASSERT_TRUE(display_.press_alt(*shown, 's'));
    std::optional<std::string> started = program.line_starting("PYLO_TEST_RESULT ", 90s);
    ASSERT_TRUE(started) << program.log();
    EXPECT_NE(started->find("\"answered\":true"), std::string::npos) << *started;
    EXPECT_TRUE(program.running());
    EXPECT_EQ(read_text(copy), kDamaged);
    const json::Value settings = stored_settings(home_);
    EXPECT_TRUE(settings.is_object()) << read_text(config_dir() / "config.json");
    // The program's writer stores the log line, after the start has gone on.
    EXPECT_TRUE(wait_until([&] { return program.log().find("it is kept as " + copy.string()) != std::string::npos; },
                           10s))
        << program.log();
}

TEST_F(StartFailureEndToEnd, QuitFromTheDialogEndsTheStartAndLeavesTheFile) {
    damage_settings();
    Program program(home_, {}, kStartedScript);
    std::optional<unsigned long> shown = dialog();
    ASSERT_TRUE(shown) << "no dialog on the display";
    ASSERT_TRUE(display_.press_alt(*shown, 'q'));
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s));
    EXPECT_EQ(program.exit_code(), 1);
    EXPECT_EQ(read_text(config_dir() / "config.json"), kDamaged);
    EXPECT_FALSE(fs::exists(config_dir() / "config.json.corrupt"));
}

TEST_F(StartFailureEndToEnd, FoldersThatCannotBeMadeAreNamedInTheDialog) {
    const fs::path logs = home_ / ".local/share/Pylo/Pylo Desktop Client/data/logs";
    fs::create_directories(logs.parent_path());
    std::ofstream(logs) << "a file where the log folder goes";
    std::vector<std::string> launcher = kJoinedOutput;
    Program program(home_, {}, kStartedScript, "PYLO_EXECUTABLE", launcher);
    std::optional<std::string> told = program.line_starting(logs.string(), 90s);
    ASSERT_TRUE(told) << "the advice does not name the log folder";
    EXPECT_NE(told->find("is a file, not a folder"), std::string::npos) << *told;
    EXPECT_EQ(told->find("config.json"), std::string::npos) << *told;
    std::optional<unsigned long> shown = dialog();
    ASSERT_TRUE(shown) << "no dialog on the display";
    ASSERT_TRUE(display_.press_alt(*shown, 'q'));
    ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s));
    EXPECT_EQ(program.exit_code(), 1);
}

// Limits too low for GLib and WebKit end the start with a word and a status, never an abort.
TEST_F(StartFailureEndToEnd, LimitsTooLowForTheToolkitEndTheStartWithAWord) {
    struct Case {
        const char* limit;
        const char* said;
    };
    for (const Case& c : {Case{"--nofile=20:20", "files at once (ulimit -n)"},
                          Case{"--as=2147483648:2147483648", "address space to 2 GiB (ulimit -v)"}}) {
        SCOPED_TRACE(c.limit);
        std::vector<std::string> launcher{"/usr/bin/prlimit", c.limit};
        launcher.insert(launcher.end(), kJoinedOutput.begin(), kJoinedOutput.end());
        Program program(home_, {}, kStartedScript, "PYLO_EXECUTABLE", launcher);
        program.set_ends_instance(false);
        std::optional<std::string> told = program.line_starting("This session ", 60s);
        ASSERT_TRUE(told);
        EXPECT_NE(told->find(c.said), std::string::npos) << *told;
        std::optional<unsigned long> shown = dialog(60s);
        ASSERT_TRUE(shown) << "no dialog on the display";
        ASSERT_TRUE(display_.press_alt(*shown, 'q'));
        ASSERT_TRUE(wait_until([&] { return !program.running(); }, 30s));
        EXPECT_EQ(program.exit_code(), 1);
    }
}

} // namespace
} // namespace pylo::testing
