// Unlock pressed twice on a locked keyring, the second while the first prompt is still open, each
// prompt declined after longer than WebKit keeps a script context it no longer uses: each Unlock
// is answered once that the keyring is still locked, the page's later messages have their
// answers, and the program lives on after WebKit has let go of its script contexts again.

#include "e2e_support.h"
#include "records/json.h"
#include "support/keyring_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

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
        if (std::getenv("PYLO_TEST_KEYRING")) ShellEndToEnd::TearDown();
    }
};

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
    Program program(home_, {}, unlock_script(12000));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_PROMPT declined", 90s)) << program.log();
    // The second Unlock asks again once the first prompt has its answer.
    ASSERT_TRUE(program.line_starting("PYLO_TEST_PROMPT declined", 60s)) << program.log();
    std::optional<std::string> line = program.line_starting("PYLO_TEST_RESULT ", 60s);
    ASSERT_TRUE(line) << (program.running() ? "" : "ended with " + std::to_string(program.exit_code()) + "\n")
                      << program.log();
    Result<json::Value> result = json::parse(*line);
    ASSERT_TRUE(result.ok()) << *line;
    EXPECT_TRUE(same_json(*result, R"({"codes":["KeyringLocked","KeyringLocked"],"others":[true,true,false]})"))
        << *line;
    EXPECT_TRUE(KeyringPeer().locked());
    EXPECT_TRUE(program.running()) << program.log();
}

} // namespace
} // namespace pylo::testing
