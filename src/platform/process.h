#pragma once
// Child processes: started from an argument vector (never through a shell), awaited and read
// from the runtime's coroutines without blocking an io thread.
//
// Contract, in short:
// - The program is started as given: `program` is a path (no PATH search), `args` are passed as
//   they stand, one vector element per argument. Nothing is ever joined into a command line.
// - Standard input is /dev/null, so a child that reads its input sees its end at once and can
//   never wait on the user. Standard output and standard error each go to /dev/null or to a pipe
//   (OutputMode). The child inherits no other descriptor of ours: every descriptor from 3 up is
//   closed in the child before it runs the program (close_range; one by one up to the open-file
//   limit on a kernel without it). That covers what the program opens without close-on-exec too:
//   libcurl's connections and wake-up pair, Asio's sockets, files opened through std::fstream
//   (libstdc++ opens them without it). Our own descriptors are close-on-exec as well (files
//   through open() with O_CLOEXEC, fopen() with "e" or fs::OutputFile; sockets through
//   platform/sockets.h; libcurl's through its open-socket callback), so a program started by
//   someone else (a library's helper) does not get them either.
// - The child leads a process group of its own; kill() and every time-out or cancellation end
//   the whole group (SIGKILL), grandchildren included.
// - No child outlives the program: the group stays in a process-wide registry until the child
//   is collected, and end_child_process_groups() ends every group there (the program calls it
//   on each of its ways out). The leader also gets SIGKILL as its parent-death signal, for the
//   ends that run no code of ours (a crash, SIGKILL). Linux sends that signal when the *thread*
//   that started the child ends, so children are started only from threads that live as long
//   as the program (the runtime's threads, the main thread).
// - The environment is ours with `env_set` applied (for example PATH with a folder put first);
//   our own environment is never changed; `env_unset` leaves variables of ours out.
//   `working_dir` set starts the child there.
// - Output is read line by line: a line ends at '\n' (a '\r' before it is dropped), a last line
//   without '\n' still counts. Bytes that are not UTF-8 become U+FFFD and never end the reading;
//   a line longer than `max_line_bytes` is cut to at most that many bytes (on a code-point
//   boundary) and the rest of it up to its end is skipped, so memory stays bounded whatever the
//   child writes.
// - A ChildProcess destroyed while its child still runs ends the group and collects the child
//   in the background: dropping the handle (for example a task that lost a race) never leaves
//   a renderer running, nor a zombie.

#include "base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pylo::platform {

enum class OutputMode : unsigned char { Null, Pipe };

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Variables set (or replaced) in the child's environment only.
    std::vector<std::pair<std::string, std::string>> env_set;
    // Variables of ours left out of the child's environment (a name also in env_set is set).
    std::vector<std::string> env_unset;
    // None: the child starts in our working folder.
    std::optional<std::filesystem::path> working_dir;
    OutputMode stdout_mode = OutputMode::Null;
    OutputMode stderr_mode = OutputMode::Null;
    // Longest line handed out, in bytes of UTF-8 (at least 4).
    std::size_t max_line_bytes = 8192;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code && *code == 0; }
    // "exit code: 3" or "signal: 9".
    std::string display() const;
};

// One output pipe of a child, read line by line. Independent of the ChildProcess it came from
// (a reader task may outlive the handle); the pipe ends when every process of the group that
// holds it has ended. One read at a time per reader; the two readers of a child may be read by
// two tasks at once.
class LineReader {
  public:
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its end, or none at the end of the stream. A read error counts as the
    // end. Cancellable (for example as the losing side of a race): a line half read stays
    // buffered for the next call.
    boost::asio::awaitable<std::optional<std::string>> next_line();

  private:
    friend class ChildProcess;
    struct Impl;
    explicit LineReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ChildProcess {
  public:
    // Starts the child. Fails with kind Io carrying the system's text when the program cannot be
    // started (missing, not executable, bad working folder): "{reason} (os error {n})". A short
    // retry covers "Text file busy" right after the program was written, so it can block for a
    // moment: coroutines call it through run_blocking. Pipes and the exit are serviced on the
    // executor of whichever coroutine reads or waits.
    static Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec);

    // Ends the group and collects the child in the background when it has not been collected.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const;

    // The pipe readers, each handed out once: null when that output is not a pipe or the reader
    // was taken already.
    std::unique_ptr<LineReader> take_stdout();
    std::unique_ptr<LineReader> take_stderr();

    // Waits until the child has ended and collects it. Asynchronous: no thread is blocked.
    // Cancellable: a cancelled wait leaves the child running (kill() it, or drop the handle).
    // Once collected, further calls return the same status at once.
    boost::asio::awaitable<Result<ExitStatus>> wait();

    // Sends SIGKILL to the child's whole process group. Any thread, any number of times; does
    // nothing once the child has been collected.
    void kill();

    // The status when the child has ended (it is collected then), none while it runs.
    std::optional<ExitStatus> try_wait();

    // Blocks until the child has ended (and collects it) or `limit` has passed: the status, or
    // none while it still runs. For threads that may block (the exit path, the blocking pool);
    // coroutines use wait().
    std::optional<ExitStatus> wait_for(std::chrono::steady_clock::duration limit);

  private:
    struct Impl;
    explicit ChildProcess(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// A whole run: start, read both outputs, wait, with an optional time limit.
struct RunOptions {
    // None: no limit. When it passes, the group is killed and the child collected.
    std::optional<std::chrono::steady_clock::duration> time_limit;
    // Called for every line (only for outputs in Pipe mode), on the awaiting coroutine's
    // executor, one call at a time. Keep them short; they must not block.
    std::function<void(std::string_view)> on_stdout_line;
    std::function<void(std::string_view)> on_stderr_line;
    // When not 0, the last lines of each piped output, joined by '\n', up to this many bytes
    // (whole lines where they fit; cut at the front on a code-point boundary otherwise).
    std::size_t capture_bytes = 0;
};

struct RunOutcome {
    ExitStatus status;
    bool timed_out = false;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs the child to its end: returns when the child has ended and both piped outputs have
// reached their end, or when the time limit has passed (timed_out set; the group killed and the
// child collected). Fails only when the child cannot be started. Cancelled (it lost a race, or
// its task was cancelled) it ends the group before the cancellation reaches the caller.
boost::asio::awaitable<Result<RunOutcome>> run_process(ProcessSpec spec, RunOptions options);
// The defaults, as an overload: see run_worker_job (src/work/job/job_task.h) on default arguments of
// coroutines.
inline boost::asio::awaitable<Result<RunOutcome>> run_process(ProcessSpec spec) {
    RunOptions options{};
    return run_process(std::move(spec), std::move(options));
}

// Sends SIGKILL to every child process group started by ChildProcess::start (or run_process)
// whose leader has not been collected yet, grandchildren included. For the program's exit
// routes, right before _exit: it takes no lock, allocates nothing and only makes system calls,
// so it is safe whatever other threads hold or do, and from a signal handler; calling it more
// than once does no harm. It does not wait for the groups to end (the kernel ends them; the
// program is ending anyway) and does not collect them; children started afterwards are not
// affected. Whatever else a program start leaves running that must end with it (a helper
// server of the children, say) is ended here too.
void end_child_process_groups() noexcept;

// Environment variables this process sets for itself and for the helper processes of the libraries
// it uses (the web view's, say), which the programs it starts must not inherit. Register them
// before any other thread starts. Every program the program starts gets inheritable_environment().
void withhold_from_children(std::string name);

// This process's environment without the withheld variables, as "NAME=value" texts, with
// `changes` set over it (each name once, at the end).
std::vector<std::string>
inheritable_environment(const std::vector<std::pair<std::string, std::string>>& changes = {});

// A null-terminated array of pointers into `texts`, for execve and posix_spawn; valid while
// `texts` is unchanged.
std::vector<char*> environment_pointers(std::vector<std::string>& texts);

// The first executable regular file named `name` in the folders of our PATH (/bin:/usr/bin when
// PATH is unset): how every native program started by name is found (Wine, the browser opener,
// the system's FFmpeg). Only absolute entries count: an empty one would mean the working folder,
// a relative one ("bin", ".") a folder under it, and both are skipped. None when there is none,
// or when `name` is empty or holds a '/'. Blocking (file metadata).
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

enum class PathMatch : unsigned char {
    Program, // a file we may run (find_program_on_path)
    AnyFile, // any regular file: a Windows program runs through Wine without its executable bit
};

// The same search for several names: folder by folder in PATH's order (the same folders as
// find_program_on_path, absolute entries only), and within a folder the first of `names` there,
// in their order. For the Windows names of a tool ("ffmpeg.COM", "ffmpeg.EXE", "ffmpeg.exe").
// Names that are empty or hold a '/' are skipped. Blocking (file metadata).
std::optional<std::filesystem::path> find_on_path(const std::vector<std::string>& names, PathMatch match);

// A program started to outlive this one: the browser opener, the file manager, the installer
// hand-over. Of the rules above it keeps the argument vector (never a shell), standard input
// from /dev/null, no other descriptor of ours, the default signal dispositions and
// inheritable_environment() with `env_set` over it; `working_dir` applies. Standard output and
// standard error go to /dev/null whatever the spec's modes say: a program that stays must not
// hold our terminal, nor the pipe of whoever reads our output. The rules that would end it do
// not apply: it leads a session of its own (so a group of its own, and no signal from our
// terminal reaches it), it is in no registry, so end_child_process_groups() leaves it running,
// and it gets no parent-death signal, so any thread may start it. A `program` without a '/' is
// looked up with find_program_on_path (ENOENT when none is found, EACCES when only files that
// may not be run are).
struct DetachedStart {
    // 0, or the error number of why the program could not be started (ENOENT: not found).
    int error = 0;
    // How it ended when it ended within the wait; none while it still runs.
    std::optional<ExitStatus> status;
};

// Starts the program and waits at most `wait_limit` for its end: blocking for that long, so
// coroutines call it through run_blocking unless the limit is zero. One still running then is
// collected in the background once it ends, so it never lingers as a zombie; nothing else
// watches it.
DetachedStart start_detached(const ProcessSpec& spec, std::chrono::steady_clock::duration wait_limit = {});

// Keeps the last `limit` bytes of `text` + '\n' + `line` in `text`, cut on a code-point boundary.
void append_line_tail(std::string& text, std::string_view line, std::size_t limit);

} // namespace pylo::platform
