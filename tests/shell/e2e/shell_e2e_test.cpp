// The program end to end: its window and page under a virtual X display, the command bridge,
// events to the page, close-to-tray and the start minimised to the tray.
//
// Run by CTest under xvfb-run and dbus-run-session with PYLO_EXECUTABLE naming the program.

#include "records/json.h"
#include "x11_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// One run of the program with a private home folder.
class Program {
  public:
    // `executable_variable` names the environment variable that holds the program's path: the
    // test build by default, PYLO_RELEASED_EXECUTABLE for the released one.
    Program(const fs::path& home, std::vector<std::string> extra_args, const std::string& script,
            const char* executable_variable = "PYLO_EXECUTABLE")
        : home_(home) {
        const char* exe = std::getenv(executable_variable);
        if (!exe) throw std::runtime_error(std::string(executable_variable) + " is not set");
        fs::path script_file = home / "page_script.js";
        std::ofstream(script_file) << script;

        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
            env_strings.push_back(entry);
        }
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        env_strings.push_back("HOME=" + home.string());
        env_strings.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
        env_strings.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
        env_strings.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
        env_strings.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        env_strings.push_back("PYLO_TEST_PAGE_SCRIPT=" + script_file.string());
        env_strings.push_back("MESA_SHADER_CACHE_DISABLE=true");
        // Without a GPU on the virtual display, the DMA-BUF renderer leaves stale frames on screen.
        env_strings.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        std::vector<std::string> args = {exe};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // A group of its own, so that WebKit's helper processes go with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        int rc = posix_spawn(&pid_, exe, &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start the program");
        out_ = fds[0];
    }

    ~Program() {
        if (running()) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        } else if (pid_ > 0) {
            kill(-pid_, SIGKILL);
        }
        if (out_ >= 0) close(out_);
    }

    // The next line of standard output that starts with `prefix`, within `limit`.
    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line.substr(prefix.size());
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool running() {
        if (exited_) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return !exited_;
    }
    int exit_code() const { return exit_code_; }

    std::string log() const {
        for (const auto& entry : fs::recursive_directory_iterator(home_))
            if (entry.path().filename() == "latest.log") return read_text(entry.path());
        return {};
    }

  private:
    fs::path home_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    bool exited_ = false;
    int exit_code_ = -1;
};

std::string page_script(bool close_to_tray) {
    std::string script = read_text(PYLO_PAGE_SCRIPT);
    std::string placeholder = "PYLO_CLOSE_TO_TRAY";
    script.replace(script.find(placeholder), placeholder.size(), close_to_tray ? "true" : "false");
    return script;
}

class ShellEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok()) << "no X display (run under xvfb-run)";
        char tmpl[] = "/tmp/pylo-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { fs::remove_all(home_); }

    std::optional<unsigned long> main_window() { return display_.find_window("Pylo"); }

    XDisplay display_;
    fs::path home_;
};

// The page hands results back through its own JSON writer, which orders keys its own way.
::testing::AssertionResult same_json(const json::Value& actual, std::string_view expected) {
    if (json::free_value(actual) == json::free_value(json::parse(expected).value()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json::to_compact(actual) << " is not " << expected;
}

const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value missing;
    const json::Value* m = v.find(key);
    return m ? *m : missing;
}

TEST_F(ShellEndToEnd, PageBridgeEventsAndCloseToTray) {
    Program program(home_, {}, page_script(true));
    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 90s);
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;

    // The snapshot through the real bridge.
    const json::Value& state = at(r, "state");
    ASSERT_EQ(at(state, "ok"), json::Value(true)) << *result;
    const json::Value& snapshot = at(state, "value");
    EXPECT_EQ(at(at(snapshot, "config"), "apiUrl"), json::Value("https://pylo.app/api/v1"));
    EXPECT_EQ(at(at(snapshot, "config"), "machineId").as_string().size(), 36u);
    EXPECT_EQ(at(at(snapshot, "runtime"), "watcherStatus"), json::Value("stopped"));
    EXPECT_TRUE(at(snapshot, "history").is_array());
    EXPECT_TRUE(at(snapshot, "logs").is_array());

    // The table's own rejections.
    EXPECT_TRUE(same_json(at(r, "unknown"), R"({"ok":false,"error":"Command Get_app_state not found"})"));
    EXPECT_EQ(at(at(r, "badArgument"), "ok"), json::Value(false));
    EXPECT_EQ(
        at(at(r, "badArgument"), "error"),
        json::Value("invalid args `enabled` for command `set_autostart`: invalid type: string \"true\", "
                    "expected a boolean"));
    EXPECT_TRUE(same_json(at(r, "history"), R"({"ok":true,"value":[]})"));

    // A save, and the event whose payload holds quotes, a line feed and </script> arrives intact.
    EXPECT_TRUE(same_json(at(r, "saved"), R"({"ok":true,"value":null})"));
    EXPECT_EQ(at(r, "trickyEventArrived"), json::Value(true)) << *result;
    EXPECT_TRUE(
        same_json(at(r, "badUrl"), R"({"ok":false,"error":"invalid input: invalid URL: x\"</script>\n"})"));
    EXPECT_EQ(at(r, "rendered"), json::Value(true));
    EXPECT_EQ(at(r, "fallbackIsIndex"), json::Value(true));
    EXPECT_EQ(
        at(r, "policy"),
        json::Value("default-src 'self'; connect-src pylo: https://pylo.app https://api.github.com "
                    "https://github.com https://objects.githubusercontent.com; img-src 'self' data: pylo: "
                    "https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'"));
    EXPECT_EQ(at(r, "fallbackType"), json::Value("text/html"));
    EXPECT_EQ(at(r, "location"), json::Value("pylo://app/index.html"));

    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(display_.viewable(*window));
    fs::create_directories(PYLO_ARTIFACTS_DIR);
    std::string shot = std::string("import -window root ") + PYLO_ARTIFACTS_DIR + "/shell-main-window.png";
    EXPECT_EQ(std::system(shot.c_str()), 0);

    // Closing hides the window in the tray; the program keeps running.
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return program.log().find("Main window hidden to tray") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(program.running());
    EXPECT_NE(program.log().find("Settings saved"), std::string::npos);
}

TEST_F(ShellEndToEnd, StartsHiddenWhenMinimizedToTray) {
    Program program(home_, {"--minimized-to-tray"}, page_script(true));
    EXPECT_TRUE(wait_until(
        [&] { return program.log().find("Main window started hidden to tray") != std::string::npos; }, 60s))
        << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    // The window is created shown and hidden by the setup step; the X server may take a moment
    // to unmap it after the log line.
    EXPECT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s));
    EXPECT_TRUE(program.running());
    // The page still loads and answers while hidden.
    EXPECT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s));
    EXPECT_FALSE(display_.viewable(*window));
}

TEST_F(ShellEndToEnd, ClosingEndsTheProgramWhenCloseToTrayIsOff) {
    Program program(home_, {}, page_script(false));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    display_.request_close(*window);
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 15s));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(program.log().find("Main window hidden to tray"), std::string::npos);
}

TEST_F(ShellEndToEnd, TheReleasedProgramHasNoPageTestHook) {
    if (!std::getenv("PYLO_RELEASED_EXECUTABLE")) GTEST_SKIP() << "PYLO_RELEASED_EXECUTABLE is not set";
    // The same script that the test build runs (it saves the settings and reports back).
    Program program(home_, {}, page_script(true), "PYLO_RELEASED_EXECUTABLE");
    ASSERT_TRUE(wait_until([&] { return main_window().has_value(); }, 60s));
    EXPECT_FALSE(program.line_starting("PYLO_TEST_", 5s));
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.log().find("Settings saved"), std::string::npos);
}

} // namespace
} // namespace pylo::testing
