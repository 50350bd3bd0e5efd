#include "auth/browser.h"

#include "platform/process.h"
#include "platform/runtime.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pylo {

namespace {

constexpr const char* kLauncher = "xdg-open";

class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

Status exit_outcome(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return ok();
        return AppError::process(std::string(kLauncher) + " exited with status " +
                                 std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return AppError::process(std::string(kLauncher) + " ended by signal " +
                                 std::to_string(WTERMSIG(status)));
    }
    return AppError::process(std::string(kLauncher) + " ended abnormally");
}

// Blocking: starts the launcher and waits for it, at most `wait_limit`.
Status launch_and_wait(const std::string& url, std::chrono::milliseconds wait_limit) {
    SpawnActions actions;
    if (!actions.ok())
        return AppError::process(std::string("cannot start ") + kLauncher + ": " + std::strerror(errno));
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

    std::string program = kLauncher;
    std::string address = url;
    std::vector<char*> argv{program.data(), address.data(), nullptr};
    std::vector<std::string> env = platform::inheritable_environment();
    std::vector<char*> envp = platform::environment_pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (rc != 0)
        return AppError::process(std::string("cannot start ") + kLauncher + ": " + std::strerror(rc));

    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return exit_outcome(status);
        if (done < 0 && errno != EINTR) {
            return AppError::process(std::string("cannot wait for ") + kLauncher + ": " +
                                     std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running: the address has been handed over to a launcher that waits for the browser.
    // It is reaped when it ends, so that it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ok();
}

} // namespace

boost::asio::awaitable<Status> open_in_default_browser(const std::string& url,
                                                       std::chrono::milliseconds wait_limit) {
    co_return co_await run_blocking([&url, wait_limit] { return launch_and_wait(url, wait_limit); });
}

Status map_open_browser_error(Status launched) {
    if (launched.ok()) return ok();
    return AppError::process("failed to open browser: " + launched.error().message());
}

} // namespace pylo
