#include "shell/core/child_process.h"

#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pylo::shell {

namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() { close_both(); }
    void close_both() {
        for (int& f : fd)
            if (f >= 0) {
                ::close(f);
                f = -1;
            }
    }
};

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

} // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fs::io_error_errno(EINVAL);
    SpawnActions actions;
    if (!actions.ok()) return fs::io_error_errno(ENOMEM);
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) return fs::io_error_errno(rc);
    // Nobody waits for the child's outcome; a background waiter only keeps it from lingering as
    // a zombie.
    std::thread([pid] { (void)wait_for(pid); }).detach();
    return ok();
}

Result<ChildOutput> run_and_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) return fs::io_error_errno(EINVAL);
    Pipe out_pipe, err_pipe;
    if (::pipe2(out_pipe.fd, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fd, O_CLOEXEC) != 0)
        return fs::io_error_errno(errno);
    SpawnActions actions;
    if (!actions.ok()) return fs::io_error_errno(ENOMEM);
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.fd[1], 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.fd[1], 2);
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) return fs::io_error_errno(rc);
    ::close(out_pipe.fd[1]);
    out_pipe.fd[1] = -1;
    ::close(err_pipe.fd[1]);
    err_pipe.fd[1] = -1;

    ChildOutput result;
    pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    char buf[4096];
    while (open_streams > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    PYLO_TRY_ASSIGN(result.exit_code, wait_for(pid));
    return result;
}

} // namespace pylo::shell
