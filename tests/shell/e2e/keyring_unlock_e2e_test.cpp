// Unlock pressed twice on a locked keyring, the second while the first prompt is still open, each
// prompt declined after longer than WebKit keeps a script context it no longer uses: each Unlock
// is answered once that the keyring is still locked, the page's later messages have their
// answers, and the program lives on after WebKit has let go of its script contexts again. Under
// Valgrind (PYLO_VALGRIND names it) with WebKit on the system's allocator, no read or write of
// freed memory in the script engine either: a reply made in a context WebKit has let go of shows
// there every time, where without it the program crashes only at times.

#include "e2e_support.h"
#include "records/json.h"
#include "support/keyring_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace pylo::testing {
namespace {

using namespace std::chrono_literals;

class KeyringUnlockEndToEnd : public ShellEndToEnd {
  protected:
    void SetUp() override {
        if (!std::getenv("PYLO_TEST_KEYRING")) GTEST_SKIP() << "needs a keyring: run through tests/state/with_keyring.sh";
        ShellEndToEnd::SetUp();
    }
    void TearDown() override {
        ::unsetenv("PYLO_TEST_KEYRING_DECLINE_MS");
        ::unsetenv("Malloc");
        if (std::getenv("PYLO_TEST_KEYRING")) ShellEndToEnd::TearDown();
    }
};

// Valgrind's reports of memory misused within the script engine, from its log.
std::vector<std::string> script_engine_errors(const std::filesystem::path& log) {
    std::vector<std::string> errors;
    std::istringstream lines(std::filesystem::exists(log) ? read_text(log) : std::string());
    std::string block;
    auto close = [&] {
        if (block.find("Invalid ") != std::string::npos && block.find("libjavascriptcoregtk") != std::string::npos)
            errors.push_back(block);
        block.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        // A report ends at a line that holds only the process's mark ("==123== ").
        const std::size_t mark = line.find("== ");
        if (line.starts_with("==") && mark != std::string::npos && line.find_first_not_of(' ', mark + 3) == std::string::npos)
            close();
        else
            block += line + "\n";
    }
    close();
    return errors;
}

// The page script, quiet for `quiet_ms` after both Unlocks have their answers.
std::string unlock_script(int quiet_ms) {
    std::string script = read_text(PYLO_KEYRING_UNLOCK_SCRIPT);
    const std::string mark = "PYLO_QUIET_MS";
    script.replace(script.find(mark), mark.size(), std::to_string(quiet_ms));
    return script;
}

TEST_F(KeyringUnlockEndToEnd, TwoUnlocksAnsweredAfterASlowDeclinedPromptLeaveTheProgramRunning) {
    {
        KeyringPeer keyring;
        keyring.lock();
        ASSERT_TRUE(keyring.locked());
    }
    // WebKit lets go of a script context unused for 10 s.
    ::setenv("PYLO_TEST_KEYRING_DECLINE_MS", "13000", 1);
    const std::string valgrind = std::getenv("PYLO_VALGRIND") ? std::getenv("PYLO_VALGRIND") : "";
    const std::filesystem::path valgrind_log = home_ / "valgrind.log";
    std::vector<std::string> launcher;
    if (!valgrind.empty()) {
        launcher = {valgrind, "--log-file=" + valgrind_log.string(), "--error-limit=no", "--num-callers=16"};
        // WebKit's own allocator hides freed memory from Valgrind.
        ::setenv("Malloc", "1", 1);
    }
    Program program(home_, {}, unlock_script(12000), "PYLO_EXECUTABLE", launcher);
    // Under Valgrind the program's start and its page's load take minutes on a loaded machine.
    ASSERT_TRUE(program.line_starting("PYLO_TEST_PROMPT declined", 240s)) << program.log();
    // The second Unlock asks again once the first prompt has its answer.
    ASSERT_TRUE(program.line_starting("PYLO_TEST_PROMPT declined", 120s)) << program.log();
    std::optional<std::string> line = program.line_starting("PYLO_TEST_RESULT ", 120s);
    ASSERT_TRUE(line) << (program.running() ? "" : "ended with " + std::to_string(program.exit_code()) + "\n")
                      << program.log();
    Result<json::Value> result = json::parse(*line);
    ASSERT_TRUE(result.ok()) << *line;
    EXPECT_TRUE(same_json(*result, R"({"codes":["KeyringLocked","KeyringLocked"],"others":[true,true,false]})"))
        << *line;
    EXPECT_TRUE(KeyringPeer().locked());
    EXPECT_TRUE(program.running()) << program.log();
    for (const std::string& error : script_engine_errors(valgrind_log))
        ADD_FAILURE() << error;
}

} // namespace
} // namespace pylo::testing
