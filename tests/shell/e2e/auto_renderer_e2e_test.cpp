// The Auto Renderer in the real program under a virtual X display: the page's Start button and
// the Stop command reach the watcher through the command bridge.
//
// Run by CTest under xvfb-run and dbus-run-session with PYLO_EXECUTABLE naming the program.

#include "records/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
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

// The program with a private home folder and the page script; its output is read line by line.
class AutoRendererProgram {
  public:
    explicit AutoRendererProgram(const fs::path& home) : home_(home) {
        const char* exe = std::getenv("PYLO_EXECUTABLE");
        if (!exe) throw std::runtime_error("PYLO_EXECUTABLE is not set");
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
        env_strings.push_back(std::string("PYLO_TEST_PAGE_SCRIPT=") + PYLO_AUTO_RENDERER_SCRIPT);
        env_strings.push_back("MESA_SHADER_CACHE_DISABLE=true");
        env_strings.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe_arg = exe;
        char* argv[] = {exe_arg.data(), nullptr};

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawn(&pid_, exe, &actions, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start the program");
        out_ = fds[0];
    }
    ~AutoRendererProgram() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    std::optional<std::string> line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line.substr(prefix.size());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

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
};

const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value missing;
    const json::Value* m = v.find(key);
    return m ? *m : missing;
}

TEST(AutoRendererEndToEnd, StartAndStopReachTheWatcherThroughTheBridge) {
    char tmpl[] = "/tmp/pylo-e2e-ar-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    // An osu!stable installation where the program looks by default, so that the page's Start
    // goes straight to the watcher instead of asking for the folder.
    fs::create_directories(home / ".local/share/osu!/Data/r");
    fs::create_directories(home / ".local/share/osu!/Songs");
    {
        AutoRendererProgram program(home);
        const std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 120s);
        ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
        Result<json::Value> parsed = json::parse(*result);
        ASSERT_TRUE(parsed.ok()) << *result;
        const json::Value& r = *parsed;
        EXPECT_EQ(at(r, "detected"), json::Value(true)) << *result;
        EXPECT_EQ(at(r, "before"), json::Value("stopped"));
        // Nobody is signed in: the watcher refuses, the status shows error and the page shows why.
        EXPECT_EQ(at(r, "afterStart"), json::Value("error")) << *result;
        ASSERT_TRUE(at(r, "banner").is_string()) << *result;
        EXPECT_NE(at(r, "banner").as_string().find("log in to start the Auto Renderer"), std::string::npos)
            << *result;
        EXPECT_EQ(at(at(r, "stop"), "ok"), json::Value(true)) << *result;
        EXPECT_TRUE(at(at(r, "stop"), "value").is_null()) << *result;
        EXPECT_EQ(at(r, "afterStop"), json::Value("stopped"));
        const std::string log = program.log();
        EXPECT_NE(log.find("Settings saved"), std::string::npos) << log;
        EXPECT_NE(log.find("Auto renderer watcher stopped"), std::string::npos) << log;
    }
    fs::remove_all(home);
}

} // namespace
} // namespace pylo::testing
