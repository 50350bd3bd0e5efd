#include "platform/process.h"

#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/path_list.h"
#include "platform/runtime.h"
#include "records/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pylo::platform {

namespace asio = boost::asio;

namespace process_detail {

// Owns one descriptor.
struct ChildFd {
    int fd = -1;
    ChildFd() = default;
    explicit ChildFd(int f) : fd(f) {}
    ChildFd(ChildFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    ChildFd& operator=(ChildFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~ChildFd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// Hands a borrowed descriptor back without closing it, also when an await is cancelled.
struct ReleaseOnExit {
    asio::posix::stream_descriptor& d;
    ~ReleaseOnExit() { (void)d.release(); }
};

} // namespace process_detail

using process_detail::ChildFd;
using process_detail::ReleaseOnExit;

namespace {

int open_pidfd(pid_t pid) {
#if defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

ExitStatus status_from_wait(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw))
        s.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        s.signal = WTERMSIG(raw);
    return s;
}

// Cuts valid UTF-8 to at most `limit` bytes without splitting a code point.
void cut_utf8(std::string& s, std::size_t limit) {
    if (s.size() <= limit) return;
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
}

// Signals whose disposition the child gets back at their default: we may ignore or handle some
// of them (SIGPIPE above all), and ignored dispositions would be inherited across exec.
sigset_t default_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&set, sig);
    return set;
}

// ---------------------------------------------------------------------------------------------
// The live child process groups, for end_child_process_groups(). Tables of atomics chained one
// after the other: the exit routes read them without a lock (another thread may hold any lock
// when the program ends), and adding or removing never blocks. A start that finds every slot
// taken chains a new table, so no group is ever left out; tables are never freed (the program
// starts few children at once, so the first is nearly always enough).

constexpr std::size_t kGroupSlots = 256;
struct GroupTable {
    std::atomic<pid_t> slots[kGroupSlots]{};
    std::atomic<GroupTable*> next{nullptr};
};
GroupTable g_live_groups;

void register_group(pid_t pid) {
    for (GroupTable* table = &g_live_groups;;) {
        for (auto& slot : table->slots) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, pid)) return;
        }
        GroupTable* next = table->next.load();
        if (!next) {
            auto fresh = std::make_unique<GroupTable>();
            if (table->next.compare_exchange_strong(next, fresh.get())) next = fresh.release();
        }
        table = next;
    }
}

void unregister_group(pid_t pid) {
    for (GroupTable* table = &g_live_groups; table; table = table->next.load()) {
        for (auto& slot : table->slots) {
            pid_t mine = pid;
            if (slot.compare_exchange_strong(mine, 0)) return;
        }
    }
}

// The highest descriptor number plus one that the child may have to close one by one: the
// open-file limit, read before the fork (the child makes system calls only).
int descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// In the child: closes every descriptor from 3 up, so that the program gets its standard streams
// and nothing else of ours, also what we opened without close-on-exec (libcurl's and Asio's
// sockets, files opened through the standard streams). One by one up to `open_limit` where the
// kernel has no close_range (before Linux 5.9) or refuses it.
void close_other_descriptors(int open_limit) {
    if (::close_range(3, ~0U, 0) == 0) return;
    for (int fd = 3; fd < open_limit; ++fd)
        ::close(fd);
}

// The child's side of the start, between vfork() and execve(): system calls only (it shares our
// memory and runs while the parent waits; its descriptor table is its own). Every signal is
// blocked on entry (the parent blocked them), so none of our handlers can run here. A detached
// child leads a session of its own and keeps running when we end.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                             int out_fd, int err_fd, const char* working_dir, int open_limit,
                             volatile int* exec_errno, bool detached) {
    if (detached) {
        ::setsid();
    } else {
        // The leader ends with us, also when we crash or are killed; a parent that ended before
        // this point would never send it, so that case ends here.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0);
    }
    const sigset_t defaults = default_signals();
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || sigismember(&defaults, sig) == 1) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    auto fail = [exec_errno](int e) {
        *exec_errno = e;
        ::_exit(127);
    };
    // dup2 onto the same number keeps close-on-exec set, so that case clears it instead.
    auto place = [&](int source, int target) {
        if (source < 0) fail(errno);
        const int rc = source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target);
        if (rc < 0) fail(errno);
    };
    place(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    place(out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
    place(err_fd >= 0 ? err_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
    close_other_descriptors(open_limit);
    if (working_dir && ::chdir(working_dir) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    fail(errno);
    ::_exit(127);
}

// Takes the variables named in `spec.env_unset` out of `env` ("NAME=value" texts), except those
// the spec sets itself.
void leave_out_variables(std::vector<std::string>& env, const ProcessSpec& spec) {
    if (spec.env_unset.empty()) return;
    const auto left_out = [&spec](const std::string& entry) {
        const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        const auto set = [name](const auto& change) { return change.first == name; };
        return std::find(spec.env_unset.begin(), spec.env_unset.end(), name) != spec.env_unset.end() &&
               std::none_of(spec.env_set.begin(), spec.env_set.end(), set);
    };
    env.erase(std::remove_if(env.begin(), env.end(), left_out), env.end());
}

// Starts the child: 0 and its id, or the error number of what failed.
int spawn_child(pid_t& pid, const char* program, char* const* argv, char* const* envp, int out_fd, int err_fd,
                const char* working_dir, bool detached) {
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int exec_errno = 0;
    const pid_t parent = ::getpid();
    const int open_limit = descriptor_limit();
    const pid_t child = ::vfork();
    if (child == 0)
        exec_child(program, argv, envp, parent, out_fd, err_fd, working_dir, open_limit, &exec_errno, detached);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) return fork_errno;
    if (exec_errno != 0) {
        // The child ended without running the program: collect it.
        int raw = 0;
        while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
        }
        return exec_errno;
    }
    pid = child;
    return 0;
}

// Starts `program` for `spec` (its arguments, environment and working folder): 0 and the id, or
// the error number. A program written a moment ago may still be open for writing in a child
// another thread is starting (the descriptor lives until that child's exec): the kernel answers
// "Text file busy" for that short moment, so that answer is retried briefly.
int start_program(pid_t& pid, const std::string& program, const ProcessSpec& spec, int out_fd, int err_fd,
                  bool detached) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : spec.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = inheritable_environment(spec.env_set);
    leave_out_variables(env, spec);
    std::vector<char*> envp = environment_pointers(env);
    const std::string working_dir = spec.working_dir ? spec.working_dir->string() : std::string();
    int rc = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        rc = spawn_child(pid, program.c_str(), argv.data(), envp.data(), out_fd, err_fd,
                         spec.working_dir ? working_dir.c_str() : nullptr, detached);
        if (rc != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rc;
}

// Blocks until `pid` has ended or `deadline` has passed, without collecting it: true when it has
// ended (or is not ours to wait for).
bool wait_until_ended(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (info.si_pid == pid) return true;
        const auto now = steady_clock::now();
        if (now >= deadline) return false;
        const auto left = ceil<milliseconds>(deadline - now);
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<milliseconds>(left, 1s).count()));
        } else {
            std::this_thread::sleep_for(std::min<milliseconds>(left, 10ms));
        }
    }
}

// Collects `pid`, waiting for it when it still runs.
ExitStatus collect(pid_t pid) {
    int raw = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &raw, 0);
        if (r == pid) return status_from_wait(raw);
        if (r < 0 && errno != EINTR) return ExitStatus{};
    }
}

// The search of find_on_path: 0 and the file, else ENOENT when there is none, EACCES when only
// files that may not be run were found.
int search_path(const std::vector<std::string>& names, PathMatch match, std::filesystem::path& found) {
    const std::optional<std::string> path = get_env("PATH");
    int error = ENOENT;
    for (const std::string& folder : split_path_list(path ? std::string_view(*path) : "/bin:/usr/bin")) {
        // An empty or relative entry names a folder under the working folder, wherever that is:
        // never a place to take a program from.
        if (folder.empty() || folder.front() != '/') continue;
        for (const std::string& name : names) {
            if (name.empty() || name.find('/') != std::string::npos) continue;
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (match == PathMatch::AnyFile || ::access(candidate.c_str(), X_OK) == 0) {
                found = std::move(candidate);
                return 0;
            }
            error = EACCES;
        }
    }
    return error;
}

int search_path(std::string_view name, std::filesystem::path& found) {
    return search_path(std::vector<std::string>{std::string(name)}, PathMatch::Program, found);
}

} // namespace

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
    std::filesystem::path found;
    if (search_path(name, found) != 0) return std::nullopt;
    return found;
}

std::optional<std::filesystem::path> find_on_path(const std::vector<std::string>& names, PathMatch match) {
    std::filesystem::path found;
    if (search_path(names, match, found) != 0) return std::nullopt;
    return found;
}

std::string ExitStatus::display() const {
    if (code) return fmt::format("exit code: {}", *code);
    if (signal) return fmt::format("signal: {}", *signal);
    return "unknown exit status";
}

void end_child_process_groups() noexcept {
    for (GroupTable* table = &g_live_groups; table; table = table->next.load()) {
        for (auto& slot : table->slots) {
            const pid_t pid = slot.load();
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
        }
    }
}

namespace {

// Written only before other threads start (withhold_from_children), read from any thread after.
std::vector<std::string>& withheld_names() {
    static std::vector<std::string> names;
    return names;
}

} // namespace

void withhold_from_children(std::string name) { withheld_names().push_back(std::move(name)); }

std::vector<std::string> inheritable_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    const std::vector<std::string>& withheld = withheld_names();
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const auto changed = [name](const auto& change) { return change.first == name; };
        if (std::find(withheld.begin(), withheld.end(), name) == withheld.end() &&
            std::none_of(changes.begin(), changes.end(), changed))
            env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> environment_pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

void append_line_tail(std::string& text, std::string_view line, std::size_t limit) {
    if (!text.empty()) text += '\n';
    text.append(line);
    if (text.size() <= limit) return;
    std::size_t start = text.size() - limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        ++start;
    text.erase(0, start);
}

// ---------------------------------------------------------------------------------------------
// LineReader

struct LineReader::Impl {
    ChildFd fd;
    std::size_t max_line = 8192;
    std::string buffer; // read but not yet handed out
    std::size_t pos = 0;
    std::string line; // raw bytes of the line being assembled (bounded)
    bool line_started = false;
    bool overflow = false; // the current line is over the limit: skip to its end
    bool eof = false;

    // Moves bytes of `buffer` into `line`; true when a line end was reached.
    bool take_from_buffer() {
        const std::size_t keep = max_line + 3; // enough to cut on a code-point boundary
        while (pos < buffer.size()) {
            const auto nl = buffer.find('\n', pos);
            const std::size_t end = nl == std::string::npos ? buffer.size() : nl;
            if (end > pos) line_started = true;
            if (!overflow) {
                const std::size_t room = keep > line.size() ? keep - line.size() : 0;
                const std::size_t n = std::min(room, end - pos);
                line.append(buffer, pos, n);
                if (n < end - pos) overflow = true;
            }
            pos = end;
            if (nl != std::string::npos) {
                ++pos;
                line_started = true;
                return true;
            }
        }
        buffer.clear();
        pos = 0;
        return false;
    }

    std::string finish_line() {
        if (!overflow && !line.empty() && line.back() == '\r') line.pop_back();
        std::string out = text::to_valid_utf8(line);
        cut_utf8(out, max_line);
        line.clear();
        line_started = false;
        overflow = false;
        return out;
    }
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::~LineReader() = default;

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
    Impl& s = *impl_;
    for (;;) {
        if (s.take_from_buffer()) co_return s.finish_line();
        if (s.eof || s.fd.fd < 0) {
            if (s.line_started) co_return s.finish_line();
            co_return std::nullopt;
        }
        // The descriptor object lives only for this read, on the awaiting coroutine's executor,
        // so the reader never depends on an io_context outliving it; release() hands the
        // descriptor back without closing it, also when the read is cancelled.
        asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, s.fd.fd);
        ReleaseOnExit release{pipe};
        char chunk[16384];
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec || n == 0) {
            s.eof = true;
            continue;
        }
        s.buffer.assign(chunk, n);
        s.pos = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::Impl {
    pid_t pid = -1;
    ChildFd pidfd;
    std::mutex mu;
    std::optional<ExitStatus> status; // set once the child has been collected
    std::unique_ptr<LineReader> out;
    std::unique_ptr<LineReader> err;

    // Collects the child when it has ended; never blocks.
    std::optional<ExitStatus> try_reap() {
        std::lock_guard lock(mu);
        if (status) return status;
        // Looked at first and collected only once it has left the registry of live groups, so
        // the exit routes never signal an id that could already be another's.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != pid)
            return std::nullopt;
        unregister_group(pid);
        int raw = 0;
        const pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == pid)
            status = status_from_wait(raw);
        else if (r < 0 && errno == ECHILD)
            status = ExitStatus{}; // collected elsewhere
        return status;
    }

    void kill_group() {
        std::lock_guard lock(mu);
        // While the child is not collected its id cannot be reused, so the group is ours.
        // The child itself too, in case it left its group.
        if (!status) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
};

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ProcessSpec& spec) {
    ChildFd out_r, out_w, err_r, err_w;
    auto make_pipe = [](ChildFd& r, ChildFd& w) -> Status {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fs::io_error_errno(errno);
        r = ChildFd(p[0]);
        w = ChildFd(p[1]);
        return ok();
    };
    if (spec.stdout_mode == OutputMode::Pipe) PYLO_TRY(make_pipe(out_r, out_w));
    if (spec.stderr_mode == OutputMode::Pipe) PYLO_TRY(make_pipe(err_r, err_w));

    pid_t pid = -1;
    const int rc = start_program(pid, spec.program.string(), spec, out_w.fd, err_w.fd, false);
    if (rc != 0) return fs::io_error_errno(rc);
    register_group(pid);

    auto impl = std::make_shared<Impl>();
    impl->pid = pid;
    impl->pidfd = ChildFd(open_pidfd(pid));
    auto make_reader = [&](ChildFd& r) {
        auto ri = std::make_unique<LineReader::Impl>();
        ri->fd = std::move(r);
        ri->max_line = std::max<std::size_t>(spec.max_line_bytes, 4);
        return std::unique_ptr<LineReader>(new LineReader(std::move(ri)));
    };
    if (spec.stdout_mode == OutputMode::Pipe) impl->out = make_reader(out_r);
    if (spec.stderr_mode == OutputMode::Pipe) impl->err = make_reader(err_r);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
    if (!impl_ || impl_->try_reap()) return;
    impl_->kill_group();
    // Collect it off every runtime thread: after SIGKILL the end is near, but not instant.
    std::thread([impl = impl_] {
        while (!impl->try_reap()) {
            if (impl->pidfd.fd >= 0) {
                pollfd p{impl->pidfd.fd, POLLIN, 0};
                ::poll(&p, 1, 1000);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }).detach();
}

int ChildProcess::pid() const {
    return impl_->pid;
}

std::unique_ptr<LineReader> ChildProcess::take_stdout() {
    return std::move(impl_->out);
}
std::unique_ptr<LineReader> ChildProcess::take_stderr() {
    return std::move(impl_->err);
}

void ChildProcess::kill() {
    impl_->kill_group();
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    return impl_->try_reap();
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::steady_clock::duration limit) {
    if (auto s = impl_->try_reap()) return s;
    (void)wait_until_ended(impl_->pid, impl_->pidfd.fd, std::chrono::steady_clock::now() + limit);
    return impl_->try_reap();
}

// ---------------------------------------------------------------------------------------------
// Detached starts

DetachedStart start_detached(const ProcessSpec& spec, std::chrono::steady_clock::duration wait_limit) {
    DetachedStart outcome;
    std::filesystem::path program = spec.program;
    if (spec.program.string().find('/') == std::string::npos) {
        outcome.error = search_path(spec.program.string(), program);
        if (outcome.error != 0) return outcome;
    }
    pid_t pid = -1;
    outcome.error = start_program(pid, program.string(), spec, -1, -1, true);
    if (outcome.error != 0) return outcome;
    const ChildFd pidfd(open_pidfd(pid));
    if (wait_limit > wait_limit.zero() &&
        wait_until_ended(pid, pidfd.fd, std::chrono::steady_clock::now() + wait_limit)) {
        outcome.status = collect(pid);
        return outcome;
    }
    std::thread([pid] { (void)collect(pid); }).detach();
    return outcome;
}

asio::awaitable<Result<ExitStatus>> ChildProcess::wait() {
    auto impl = impl_; // alive for the whole wait
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (auto s = impl->try_reap()) co_return *s;
        if (impl->pidfd.fd >= 0) {
            asio::posix::stream_descriptor d(ex, impl->pidfd.fd);
            ReleaseOnExit release{d};
            auto [ec] = co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
            if (ec) co_return fs::io_error_errno(ec.value());
        } else {
            asio::steady_timer t(ex, std::chrono::milliseconds(10));
            co_await t.async_wait(asio::use_awaitable);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// run_process

namespace {

asio::awaitable<void> pump_lines(LineReader* reader, const std::function<void(std::string_view)>& on_line,
                                 std::string* capture, std::size_t capture_bytes) {
    if (!reader) co_return;
    while (auto line = co_await reader->next_line()) {
        if (on_line) on_line(*line);
        if (capture_bytes) append_line_tail(*capture, *line, capture_bytes);
    }
}

// The child's end and the end of both outputs.
asio::awaitable<Result<ExitStatus>> run_to_end(ChildProcess& child, LineReader* out, LineReader* err,
                                               const RunOptions& options, RunOutcome& outcome) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (
        pump_lines(out, options.on_stdout_line, &outcome.stdout_text, options.capture_bytes) &&
        pump_lines(err, options.on_stderr_line, &outcome.stderr_text, options.capture_bytes) && child.wait());
}

} // namespace

asio::awaitable<Result<RunOutcome>> run_process(ProcessSpec spec, RunOptions options) {
    using namespace asio::experimental::awaitable_operators;
    PYLO_CO_TRY_ASSIGN(auto child, co_await run_blocking([&spec] { return ChildProcess::start(spec); }));
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    RunOutcome outcome;

    if (!options.time_limit) {
        PYLO_CO_TRY_ASSIGN(outcome.status,
                           co_await run_to_end(*child, out.get(), err.get(), options, outcome));
        co_return outcome;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *options.time_limit);
    auto raced = co_await (run_to_end(*child, out.get(), err.get(), options, outcome) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 0) {
        PYLO_CO_TRY_ASSIGN(outcome.status, std::move(std::get<0>(raced)));
        co_return outcome;
    }
    child->kill();
    outcome.timed_out = true;
    PYLO_CO_TRY_ASSIGN(outcome.status, co_await child->wait());
    co_return outcome;
}

} // namespace pylo::platform
