// What the end-to-end tests of the desktop shell share (see e2e_support.h).

#include "e2e_support.h"

#include <gio/gio.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the program under test and a separate X server as child processes, then lets tests watch
// them through pipes, /proc, the session bus and files in a private home folder. A run's standard
// output flows through one pipe into a line buffer, from which line_starting takes lines and
// next_result takes JSON. The exit status is learned only when running() polls for it, so a test
// asks that before it reads the exit code. Destroying a run kills its process group and then waits
// for its bus name to go free, which lets the next run start as a first instance.
extern char** environ;

namespace pylo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, so callers can poll for one
// that is yet to be written. Streaming to the end needs no file size, which files under /proc do
// not report.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

OwnXServer::OwnXServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec, but the copy made by dup2 is not, so the server keeps descriptor
    // 3 alone, the number given to -displayfd.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {PYLO_XVFB, "-displayfd",  "3",         "-screen",
                                     "0",       "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, PYLO_XVFB, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The destructor does not run when a constructor throws, so the read end is closed by hand
    // here.
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    // It writes its display number once it accepts connections; a loaded machine may take a while.
    std::string number;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // The 60 s apply to each byte, not to the whole number.
        if (::poll(&p, 1, 60000) <= 0) break;
        char c = 0;
        // A read of 0 bytes means the server ended without giving a display. With "7\n" the loop
        // stops at the newline and display_ becomes ":7".
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
}

// May be called by a test and again by the destructor: resetting pid_ makes the second call do
// nothing, so a reaped pid, which the system may have given to another process, is never
// signalled.
void OwnXServer::end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

json::Value stored_settings(const fs::path& home) {
    const fs::path file = home / ".config/Pylo/Pylo Desktop Client/config/config.json";
    if (!fs::exists(file)) return json::Value();
    Result<json::Value> parsed = json::parse(read_text(file));
    // Text that does not parse, such as a file caught half written, also gives a null value, so a
    // polling caller simply tries again.
    return parsed.ok() ? std::move(parsed).value() : json::Value();
}

// Finds direct children only, by comparing the parent pid in /proc/<pid>/stat. An unreadable /proc
// gives an empty list.
std::vector<pid_t> webkit_helpers_of(pid_t pid) {
    std::vector<pid_t> helpers;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while its file is read fails the read (ESRCH): read_text reads it as
        // empty rather than throw.
        const std::string stat = read_text(e.path() / "stat");
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const std::size_t open = stat.find('(');
        // Searching from the right finds the parenthesis that ends the name even if the name holds
        // one. In "412 (WebKitWebProces) S 400" the parentheses are at 4 and 20, so the name is
        // the 15 characters from 5, and the parent is 400.
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // The kernel cuts the name to 15 characters, so a prefix is compared rather than a full
        // process name.
        if (ppid == pid && comm.starts_with("WebKit")) helpers.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return helpers;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and means a limit of zero still asks once.
    return condition();
}

Program::Program(const fs::path& home, std::vector<std::string> extra_args, const std::string& script,
                 const char* executable_variable, std::vector<std::string> launcher)
    : home_(home) {
    const char* exe = std::getenv(executable_variable);
    if (!exe) throw std::runtime_error(std::string(executable_variable) + " is not set");
    // Without a script the run has none, and the file stays as it is: a run that shares the home
    // folder may still read it.
    fs::path script_file = home / "page_script.js";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the program starts.
    if (!script.empty()) std::ofstream(script_file) << script;

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // These are set anew below; leaving the old entries in would give duplicates, of which
        // getenv finds the first. Everything else is passed on, including variables a test has set
        // just before and the session bus address.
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
    if (!script.empty()) env_strings.push_back("PYLO_TEST_PAGE_SCRIPT=" + script_file.string());
    env_strings.push_back("MESA_SHADER_CACHE_DISABLE=true");
    // Without a GPU on the virtual display, the DMA-BUF renderer leaves stale frames on screen.
    env_strings.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    // These pointers refer into env_strings, which must not grow or change from here until the
    // spawn.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = std::move(launcher);
    // posix_spawn does not search PATH, so this must be a path. With a launcher, the program's
    // path becomes one of its arguments, followed by extra_args.
    const std::string started = args.empty() ? std::string(exe) : args.front();
    args.push_back(exe);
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
    int rc = posix_spawn(&pid_, started.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, reading reaches end of file once the last process
    // holding the pipe has gone.
    close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start the program");
    out_ = fds[0];
}

// A failed or timed-out call (2 s) counts as no owner, the same as a missing bus.
bool bus_name_has_owner(const std::string& name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

Program::~Program() {
    if (running()) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    } else if (pid_ > 0) {
        // The program has already been reaped, but helpers may still live in its group.
        kill(-pid_, SIGKILL);
    }
    if (out_ >= 0) close(out_);
    // The next program must not find this one's single-instance name still owned on the bus (the
    // bus lets it go once it has seen the connection close).
    if (ends_instance_) wait_until([] { return !bus_name_has_owner(kApplicationBusName); }, 5s);
}

// Lines before the match are dropped for good, so prefixes must be awaited in the order they are
// printed. The prefix is cut from the answer. Lines already buffered are looked through before the
// time is checked; an unfinished line stays in the buffer for the next call.
std::optional<std::string> Program::line_starting(const std::string& prefix,
                                                  std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<json::Value> next_result(Program& program, std::chrono::milliseconds limit) {
    // The short prefix also catches the script's other messages, so an error ends the wait at
    // once. "PYLO_TEST_RESULT {}" arrives here as "RESULT {}", and "{}" is parsed.
    std::optional<std::string> line = program.line_starting("PYLO_TEST_", limit);
    if (!line) return std::nullopt;
    const std::string result = "RESULT ";
    if (!line->starts_with(result)) {
        ADD_FAILURE() << "the page script failed: " << *line;
        return std::nullopt;
    }
    Result<json::Value> parsed = json::parse(line->substr(result.size()));
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
}

// Reaps the program when it has ended, which can be done only once; exited_ keeps later calls from
// waiting on that pid again. Until a call here has seen the end, exit_code_ stays -1.
bool Program::running() {
    if (exited_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        // A death by signal is told as a shell does: SIGKILL (9) gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !exited_;
}

std::string Program::log() const {
    for (const auto& entry : fs::recursive_directory_iterator(home_))
        if (entry.path().filename() == "latest.log") return read_text(entry.path());
    return {};
}

std::string page_script(bool close_to_tray) {
    std::string script = read_text(PYLO_PAGE_SCRIPT);
    std::string placeholder = "PYLO_CLOSE_TO_TRAY";
    // Only the first occurrence is replaced, and a script without the placeholder makes replace
    // throw std::out_of_range.
    script.replace(script.find(placeholder), placeholder.size(), close_to_tray ? "true" : "false");
    return script;
}

void ShellEndToEnd::SetUp() {
    ASSERT_TRUE(display_.ok()) << "no X display (run under run_with_xvfb.sh)";
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/pylo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
}

void ShellEndToEnd::TearDown() {
    // Program objects local to a test body are destroyed before this runs, so their processes have
    // been killed by then.
    fs::remove_all(home_);
}

::testing::AssertionResult same_json(const json::Value& actual, std::string_view expected) {
    // The expected text is parsed without a check, so it must be valid JSON.
    if (json::free_value(actual) == json::free_value(json::parse(expected).value()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << json::to_compact(actual) << " is not " << expected;
}

const json::Value& at(const json::Value& v, std::string_view key) {
    // Static, so that the returned reference stays valid. A member that is found lives inside `v`,
    // so that reference lasts only as long as `v` does.
    static const json::Value missing;
    const json::Value* m = v.find(key);
    return m ? *m : missing;
}

} // namespace pylo::testing
