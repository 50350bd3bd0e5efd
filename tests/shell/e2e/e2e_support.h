#pragma once
// What the end-to-end tests of the desktop shell share: one run of the real program with a
// private home folder, waiting on conditions, the page test scripts and the test fixture.
//
// The tests run on an X display of their own (run_with_xvfb.sh) and under dbus-run-session with
// PYLO_EXECUTABLE naming the program.

#include "records/json.h"
#include "x11_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pylo::testing {

std::string read_text(const std::filesystem::path& p);

// Polls `condition` every 50 ms until it holds or `limit` has passed; the last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The program's single-instance name on the session bus.
inline constexpr const char* kApplicationBusName = "jol.pylo.DesktopClient";

// Whether `name` has an owner on the session bus (false without a bus).
bool bus_name_has_owner(const std::string& name);

// One run of the program with a private home folder. `script` is the page test script the
// program runs in its page once loaded.
class Program {
  public:
    // `executable_variable` names the environment variable that holds the program's path: the
    // test build by default, PYLO_RELEASED_EXECUTABLE for the released one. A `launcher` (an
    // absolute path, then its own arguments) starts the program by exec'ing it, as `nohup` does,
    // and the pid stays the program's.
    Program(const std::filesystem::path& home, std::vector<std::string> extra_args, const std::string& script,
            const char* executable_variable = "PYLO_EXECUTABLE", std::vector<std::string> launcher = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The next line of standard output that starts with `prefix`, within `limit`.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit);

    bool running();
    int exit_code() const { return exit_code_; }
    pid_t pid() const { return pid_; }

    // The program's latest.log under the home folder, or empty.
    std::string log() const;

    // When the program goes, wait until its single-instance name is free again (on by default;
    // off for a second start that hands over to a running one and so never owned the name).
    void set_ends_instance(bool on) { ends_instance_ = on; }

  private:
    std::filesystem::path home_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool exited_ = false;
    int exit_code_ = -1;
    bool ends_instance_ = true;
};

// An X server of the test's own (Debian's Xvfb), for a program whose display goes away.
class OwnXServer {
  public:
    // Throws when the server cannot be started; display() is empty when it gave no display.
    OwnXServer();
    ~OwnXServer() { end(); }
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    const std::string& display() const { return display_; }
    // Ends the server at once: its clients lose their connection.
    void end();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// The settings file of a run with home folder `home`, parsed (a null value when it is missing).
json::Value stored_settings(const std::filesystem::path& home);

// The helper processes WebKit runs for the program `pid` (its web and network processes), by pid.
std::vector<pid_t> webkit_helpers_of(pid_t pid);

// The shared page script (page_script.js) with its close-to-tray setting filled in.
std::string page_script(bool close_to_tray);

class ShellEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::optional<unsigned long> main_window() { return display_.find_window("Pylo"); }

    XDisplay display_;
    std::filesystem::path home_;
};

// The page script's next result ("PYLO_TEST_RESULT <json>"); none when it failed (its error is
// reported) or did not come within `limit`.
std::optional<json::Value> next_result(Program& program, std::chrono::milliseconds limit);

// The page hands results back through its own JSON writer, which orders keys its own way.
::testing::AssertionResult same_json(const json::Value& actual, std::string_view expected);

// The member `key` of `v`, or a null value.
const json::Value& at(const json::Value& v, std::string_view key);

} // namespace pylo::testing
