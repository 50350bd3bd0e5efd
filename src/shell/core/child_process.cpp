#include "shell/core/child_process.h"

#include "platform/fs.h"
#include "platform/process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pylo::shell {

namespace {

class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return fs::io_error_errno(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Result<pid_t> spawn_child(const std::vector<std::string>& argv) {
    if (argv.empty()) return fs::io_error_errno(EINVAL);
    SpawnActions actions;
    if (!actions.ok()) return fs::io_error_errno(ENOMEM);
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args = c_argv(argv);
    std::vector<std::string> env = platform::inheritable_environment();
    std::vector<char*> envp = platform::environment_pointers(env);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), envp.data());
    if (rc != 0) return fs::io_error_errno(rc);
    return pid;
}

// A background waiter only keeps the child from lingering as a zombie.
void reap_later(pid_t pid) {
    std::thread([pid] { (void)wait_for(pid); }).detach();
}

} // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    PYLO_TRY_ASSIGN(pid_t pid, spawn_child(argv));
    reap_later(pid);
    return ok();
}

Result<OpenerAnswer> spawn_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    PYLO_TRY_ASSIGN(pid_t pid, spawn_child(argv));
    // The child's end is awaited through its process descriptor, so the wait ends as soon as it
    // does; without one (an old kernel) the opener is taken at its word that it started.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        reap_later(pid);
        return OpenerAnswer::Accepted;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{.fd = pidfd, .events = POLLIN, .revents = 0};
        const int r = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (r > 0) {
            ended = true;
            break;
        }
        if (r == 0 || errno != EINTR) break;
    }
    ::close(pidfd);
    if (!ended) {
        reap_later(pid);
        return OpenerAnswer::Accepted;
    }
    Result<int> status = wait_for(pid);
    if (!status.ok()) return std::move(status).error();
    return *status == 0 ? OpenerAnswer::Accepted : OpenerAnswer::Refused;
}

} // namespace pylo::shell
