#include "platform/process.h"

#include "platform/runtime.h"
#include "support/processes.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace pylo::platform {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_runtime() {
    auto rt = Runtime::create(2, 2);
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

ProcessSpec sh(std::string script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script), "stand-in"};
    spec.stdout_mode = OutputMode::Pipe;
    spec.stderr_mode = OutputMode::Pipe;
    return spec;
}

struct Lines {
    std::vector<std::string> out, err;
};

Result<RunOutcome> run(Runtime& rt, ProcessSpec spec, RunOptions options, Lines* lines = nullptr) {
    if (lines) {
        options.on_stdout_line = [lines](std::string_view l) { lines->out.emplace_back(l); };
        options.on_stderr_line = [lines](std::string_view l) { lines->err.emplace_back(l); };
    }
    return block_on(rt, run_process(std::move(spec), std::move(options)));
}

// Alive and not a zombie (a container's first process may never collect orphans).
bool process_exists(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

// Polls until `pid` is gone (a zombie counts as gone), for a loaded machine: up to 30 s.
bool eventually_ended(int pid) {
    for (int i = 0; i < 3000 && process_exists(pid); ++i)
        std::this_thread::sleep_for(10ms);
    return !process_exists(pid);
}

TEST(Process, BothOutputsLineByLineAndTheExitCode) {
    auto rt = make_runtime();
    Lines lines;
    // Arguments pass as they stand: no shell ever sees "$1".
    auto spec = sh("printf 'one\\r\\ntwo\\n\\nlast' ; printf 'e1\\ne2\\n' >&2; echo \"$1\"; exit 3");
    spec.args.push_back("a b;$(touch /nonexistent)");
    RunOptions options;
    options.capture_bytes = 1024;
    auto r = run(*rt, spec, options, &lines);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.display(), "exit code: 3");
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(lines.out, (std::vector<std::string>{"one", "two", "", "lasta b;$(touch /nonexistent)"}));
    EXPECT_EQ(lines.err, (std::vector<std::string>{"e1", "e2"}));
    EXPECT_EQ(r->stderr_text, "e1\ne2");
}

TEST(Process, InvalidUtf8IsReplacedAndLongLinesAreCut) {
    auto rt = make_runtime();
    Lines lines;
    auto spec = sh("printf 'a\\377b\\n'; head -c 100000 /dev/zero | tr '\\0' x; printf '\\nnext\\n';"
                   "printf '\\303\\251\\303\\251\\303\\251\\n'");
    spec.max_line_bytes = 5;
    auto r = run(*rt, spec, {}, &lines);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(lines.out.size(), 4u);
    EXPECT_EQ(lines.out[0], "a\xEF\xBF\xBD"
                            "b"); // one bad byte becomes U+FFFD
    EXPECT_EQ(lines.out[1], "xxxxx");
    EXPECT_EQ(lines.out[2], "next");
    EXPECT_EQ(lines.out[3], "\xC3\xA9\xC3\xA9"); // never half a code point
}

TEST(Process, MuchOutputOnBothStreamsNeverStallsTheChildAndTailsStayBounded) {
    auto rt = make_runtime();
    std::size_t out_lines = 0, err_lines = 0;
    RunOptions options;
    options.on_stdout_line = [&](std::string_view) { ++out_lines; };
    options.on_stderr_line = [&](std::string_view) { ++err_lines; };
    options.capture_bytes = 100;
    auto r =
        block_on(*rt, run_process(sh("seq 1 200000 >&2; seq 1 200000; echo 'Rendering 45.5%' >&2"), options));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(out_lines, 200000u);
    EXPECT_EQ(err_lines, 200001u);
    EXPECT_LE(r->stderr_text.size(), 100u);
    EXPECT_TRUE(r->stderr_text.ends_with("200000\nRendering 45.5%")) << r->stderr_text;
}

TEST(Process, StdinIsNullEnvironmentAndWorkingFolderApply) {
    auto rt = make_runtime();
    Lines lines;
    const auto dir = std::filesystem::temp_directory_path();
    auto spec = sh("cat; echo \"[$PYLO_TEST_VAR]\"; pwd; echo \"${HOME:+home kept}\"");
    spec.env_set = {{"PYLO_TEST_VAR", "set;here"}};
    spec.working_dir = dir;
    auto r = run(*rt, spec, {}, &lines);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->status.success());
    ASSERT_EQ(lines.out.size(), 3u);
    EXPECT_EQ(lines.out[0], "[set;here]");
    EXPECT_EQ(std::filesystem::canonical(lines.out[1]), std::filesystem::canonical(dir));
    EXPECT_EQ(lines.out[2], "home kept");
    EXPECT_EQ(std::getenv("PYLO_TEST_VAR"), nullptr);
}

// A variable the program set for itself and its libraries' helpers stays out of every child's
// environment; the rest of the environment, and what the start sets itself, still reach it.
TEST(Process, WithheldVariablesAreNotInherited) {
    ::setenv("PYLO_TEST_WITHHELD", "ours only", 1);
    ::setenv("PYLO_TEST_PASSED_ON", "for the child", 1);
    withhold_from_children("PYLO_TEST_WITHHELD");
    auto rt = make_runtime();
    Lines lines;
    auto spec = sh("echo \"[${PYLO_TEST_WITHHELD-unset}] [$PYLO_TEST_PASSED_ON] [$PYLO_TEST_VAR]\"");
    spec.env_set = {{"PYLO_TEST_VAR", "set"}};
    auto r = run(*rt, spec, {}, &lines);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(lines.out.size(), 1u);
    EXPECT_EQ(lines.out[0], "[unset] [for the child] [set]");
    std::vector<std::string> env = inheritable_environment();
    EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                             [](const std::string& e) { return e.starts_with("PYLO_TEST_WITHHELD="); }));
    EXPECT_STREQ(std::getenv("PYLO_TEST_WITHHELD"), "ours only");

    // Left out for one start only; what the start sets itself still reaches the child.
    spec.env_unset = {"PYLO_TEST_PASSED_ON", "PYLO_TEST_VAR"};
    lines = {};
    r = run(*rt, spec, {}, &lines);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(lines.out.size(), 1u);
    EXPECT_EQ(lines.out[0], "[unset] [] [set]");
    EXPECT_STREQ(std::getenv("PYLO_TEST_PASSED_ON"), "for the child");
}

TEST(Process, StartFailuresCarryTheSystemText) {
    auto rt = make_runtime();
    ProcessSpec missing;
    missing.program = "/nonexistent/pylo.exe";
    auto r = run(*rt, missing, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::io("No such file or directory (os error 2)"));

    const auto empty =
        std::filesystem::temp_directory_path() / ("pylo-empty-tool-" + std::to_string(::getpid()));
    { std::ofstream(empty).flush(); }
    std::filesystem::permissions(empty, std::filesystem::perms::owner_all);
    ProcessSpec zero;
    zero.program = empty;
    auto z = run(*rt, zero, {});
    // An empty executable file is no program: either it cannot start or it fails.
    EXPECT_TRUE(!z.ok() || !z->status.success());
    std::filesystem::remove(empty);
}

TEST(Process, TimeLimitEndsTheWholeGroup) {
    auto rt = make_runtime();
    Lines lines;
    // The grandchild keeps both pipes open; only ending the group lets the run finish.
    auto spec = sh("sleep 60 & echo $!; sleep 60; wait");
    RunOptions options;
    // Long enough for a loaded machine to start the shell and read the grandchild's id first.
    options.time_limit = 5s;
    auto r = run(*rt, spec, options, &lines);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    ASSERT_EQ(lines.out.size(), 1u);
    const int grandchild = std::stoi(lines.out[0]);
    // The run waits for its own child only: the grandchild, killed with the group, ends when it
    // next gets the processor.
    EXPECT_TRUE(eventually_ended(grandchild));
}

TEST(Process, StreamsReadByTwoTasksAndACancelledRunKillsTheChild) {
    auto rt = make_runtime();
    using namespace asio::experimental::awaitable_operators;
    // Streams: read by two concurrent tasks while a third waits.
    auto started = ChildProcess::start(sh("echo out; echo err >&2; exit 0"));
    ASSERT_TRUE(started.ok());
    auto child = std::move(started).value();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(child->take_stdout(), nullptr);
    auto read_all = [](LineReader* r) -> asio::awaitable<std::string> {
        std::string all;
        while (auto l = co_await r->next_line())
            all += *l + "|";
        co_return all;
    };
    auto [o, e, status] =
        block_on(*rt, [&]() -> asio::awaitable<std::tuple<std::string, std::string, Result<ExitStatus>>> {
            auto both = co_await (read_all(out.get()) && read_all(err.get()) && child->wait());
            co_return std::move(both);
        }());
    EXPECT_EQ(o, "out|");
    EXPECT_EQ(e, "err|");
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
    EXPECT_TRUE(child->try_wait().has_value());

    // A run that loses a race ends its child before the race returns.
    int pid = 0;
    auto race = block_on(*rt, [&]() -> asio::awaitable<bool> {
        RunOptions opt;
        opt.on_stdout_line = [&pid](std::string_view l) { pid = std::stoi(std::string(l)); };
        // The other side wins once the child has shown its id (however long a loaded machine
        // takes to start it).
        auto shown = [&pid]() -> asio::awaitable<void> {
            for (int i = 0; i < 1000 && pid == 0; ++i) co_await sleep_for(10ms);
        };
        auto r = co_await (run_process(sh("echo $$; exec sleep 60"), opt) || shown());
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(race);
    ASSERT_NE(pid, 0);
    // Killed before the race returns; its end and collection come after, off the runtime.
    EXPECT_TRUE(eventually_ended(pid));

    // A run that loses its race while its child is still starting (on the blocking pool) ends
    // that child too, instead of running it to its end.
    const auto before = std::chrono::steady_clock::now();
    auto early = block_on(*rt, [&]() -> asio::awaitable<bool> {
        auto r = co_await (run_process(sh("exec sleep 60")) || sleep_for(0ms));
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(early);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// Reads the pids a child wrote into `file`, one a line, once both are there.
std::vector<int> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
    std::vector<int> pids;
    for (int i = 0; i < 3000; ++i) {
        pids.clear();
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) pids.push_back(std::stoi(line));
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(10ms);
    }
    return pids;
}

// The script of a child that leads a group of two: itself and a grandchild, both long-lived.
std::string group_of_two(const std::filesystem::path& record) {
    return "sleep 600 & echo $! >> '" + record.string() + "'; echo $$ >> '" + record.string() + "'; wait";
}

struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

TEST(Process, EndingTheChildGroupsEndsEveryLiveGroupAndLeavesCollectedOnesAlone) {
    TempFolder dir("pylo-end-groups");
    auto first = ChildProcess::start(sh(group_of_two(dir.path / "first")));
    auto second = ChildProcess::start(sh(group_of_two(dir.path / "second")));
    ASSERT_TRUE(first.ok() && second.ok());
    const std::vector<int> a = wait_for_pids(dir.path / "first", 2);
    const std::vector<int> b = wait_for_pids(dir.path / "second", 2);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    // A child that has ended and been collected has left the registry.
    auto done = ChildProcess::start(sh("exit 0"));
    ASSERT_TRUE(done.ok());
    auto rt = make_runtime();
    ASSERT_TRUE(block_on(*rt, (*done)->wait()).ok());

    end_child_process_groups();
    for (int pid : {a[0], a[1], b[0], b[1]})
        EXPECT_TRUE(eventually_ended(pid)) << pid;
    ASSERT_TRUE(block_on(*rt, (*first)->wait()).ok());
    ASSERT_TRUE(block_on(*rt, (*second)->wait()).ok());
    end_child_process_groups(); // nothing left: harmless
}

// More groups than one table of the registry holds: every one of them is ended all the same.
TEST(Process, EndingTheChildGroupsReachesEveryGroupHoweverMany) {
    TempFolder dir("pylo-many-groups");
    const std::filesystem::path record = dir.path / "grandchildren";
    constexpr std::size_t kGroups = 300;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (std::size_t i = 0; i < kGroups; ++i) {
        ProcessSpec spec = sh("sleep 600 & echo $! >> '" + record.string() + "'; wait");
        spec.stdout_mode = OutputMode::Null;
        spec.stderr_mode = OutputMode::Null;
        auto child = ChildProcess::start(spec);
        ASSERT_TRUE(child.ok()) << child.error().display();
        children.push_back(std::move(*child));
    }
    const std::vector<int> grandchildren = wait_for_pids(record, kGroups);
    ASSERT_EQ(grandchildren.size(), kGroups);

    end_child_process_groups();
    std::size_t left = 0;
    for (int pid : grandchildren)
        if (!eventually_ended(pid)) ++left;
    EXPECT_EQ(left, 0u) << "grandchildren left running";
}

// The helper half of the next test, run as a process of its own: starts a group and then ends
// without a word, as a crash would, leaving the group to the parent-death signal.
TEST(ProcessHelper, StartsAGroupAndCrashes) {
    const char* record = std::getenv("PYLO_TEST_CRASH_RECORD");
    if (!record) GTEST_SKIP() << "run by ChildrenEndWhenTheProgramCrashes";
    auto child = ChildProcess::start(sh(group_of_two(record)));
    if (!child.ok()) ::_exit(3);
    (void)wait_for_pids(record, 2);
    ::raise(SIGKILL);
}

TEST(Process, ChildrenEndWhenTheProgramCrashes) {
    TempFolder dir("pylo-crash-groups");
    const std::filesystem::path record = dir.path / "pids";
    ProcessSpec helper;
    helper.program = std::filesystem::read_symlink("/proc/self/exe");
    helper.args = {"--gtest_filter=ProcessHelper.StartsAGroupAndCrashes"};
    helper.env_set = {{"PYLO_TEST_CRASH_RECORD", record.string()}};
    auto rt = make_runtime();
    RunOptions options;
    options.time_limit = 120s;
    Result<RunOutcome> outcome = block_on(*rt, run_process(helper, options));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->status.signal, SIGKILL) << outcome->status.display();
    const std::vector<int> pids = wait_for_pids(record, 2);
    ASSERT_EQ(pids.size(), 2u);
    // The leader gets the parent-death signal; the grandchild then goes with the group only when
    // the leader takes it along, so the leader is what must end. The grandchild is ended here.
    EXPECT_TRUE(eventually_ended(pids[1])) << "the group's leader outlived the crash";
    ::kill(pids[0], SIGKILL);
}

TEST(Process, ABoundedWaitGivesTheStatusOrNoneWhileTheChildRuns) {
    auto quick = ChildProcess::start(sh("exit 4"));
    ASSERT_TRUE(quick.ok());
    const std::optional<ExitStatus> ended = (*quick)->wait_for(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 4);
    EXPECT_EQ((*quick)->wait_for(0s)->code, 4);

    auto slow = ChildProcess::start(sh("exec sleep 600"));
    ASSERT_TRUE(slow.ok());
    EXPECT_FALSE((*slow)->wait_for(50ms));
    (*slow)->kill();
    const std::optional<ExitStatus> killed = (*slow)->wait_for(60s);
    ASSERT_TRUE(killed) << "the killed child was not collected";
    EXPECT_EQ(killed->signal, SIGKILL);
}

std::string path_text(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool eventually_exists(const std::filesystem::path& file) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(file);
}

// The stand-in records its id, waits for a go-ahead file and then writes what it got.
TEST(Process, ADetachedStartOutlivesTheEndOfTheChildGroups) {
    TempFolder dir("pylo-detached");
    const auto record = dir.path / "pid";
    const auto go = dir.path / "go";
    const auto alive = dir.path / "alive";
    ProcessSpec spec = sh("echo $$ > " + path_text(record) + "; while [ ! -e " + path_text(go) +
                          " ]; do sleep 0.05; done; echo \"$PYLO_TEST_DETACHED\" > " + path_text(alive));
    spec.env_set = {{"PYLO_TEST_DETACHED", "for the child"}};
    const DetachedStart started = start_detached(spec);
    ASSERT_EQ(started.error, 0);
    EXPECT_FALSE(started.status);
    const std::vector<int> pid = wait_for_pids(record, 1);
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_EQ(::getsid(pid[0]), pid[0]) << "not a session of its own";
    // Pipe modes do not apply: nothing of ours stays open in a program that stays.
    for (int fd : {0, 1, 2})
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid[0]) + "/fd/" + std::to_string(fd)),
                  "/dev/null");

    end_child_process_groups();
    { std::ofstream(go).flush(); }
    ASSERT_TRUE(eventually_exists(alive)) << "the detached child did not outlive the end of the groups";
    EXPECT_TRUE(eventually_ended(pid[0]));
    std::ifstream in(alive);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "for the child");
}

TEST(Process, ADetachedStartWaitsABoundedTimeAndSaysWhyItCannotStart) {
    TempFolder dir("pylo-detached-wait");
    const DetachedStart failed = start_detached(sh("exit 3"), 60s);
    ASSERT_EQ(failed.error, 0);
    ASSERT_TRUE(failed.status);
    EXPECT_EQ(failed.status->code, 3);

    const auto go = dir.path / "go";
    const auto record = dir.path / "pid";
    const DetachedStart staying = start_detached(
        sh("echo $$ > " + path_text(record) + "; while [ ! -e " + path_text(go) + " ]; do sleep 0.05; done"), 50ms);
    EXPECT_EQ(staying.error, 0);
    EXPECT_FALSE(staying.status);
    const std::vector<int> pid = wait_for_pids(record, 1);
    { std::ofstream(go).flush(); }
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_TRUE(eventually_ended(pid[0])) << "the background collection missed it";

    // Found by name along PATH, as a shell finds it.
    const auto bin = dir.path / "bin";
    std::filesystem::create_directories(bin);
    { std::ofstream(bin / "pylo-stand-in") << "#!/bin/sh\nexit 5\n"; }
    std::filesystem::permissions(bin / "pylo-stand-in", std::filesystem::perms::owner_all);
    { std::ofstream(bin / "pylo-not-runnable") << "#!/bin/sh\n"; }
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("/nonexistent:" + bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ProcessSpec by_name;
    by_name.program = "pylo-stand-in";
    const DetachedStart found = start_detached(by_name, 60s);
    ProcessSpec not_runnable;
    not_runnable.program = "pylo-not-runnable";
    ProcessSpec missing;
    missing.program = "pylo-no-such-program";
    const int not_runnable_error = start_detached(not_runnable).error;
    const int missing_error = start_detached(missing).error;
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(found.error, 0);
    ASSERT_TRUE(found.status);
    EXPECT_EQ(found.status->code, 5);
    EXPECT_EQ(not_runnable_error, EACCES);
    EXPECT_EQ(missing_error, ENOENT);
    missing.program = "/nonexistent/pylo.exe";
    EXPECT_EQ(start_detached(missing).error, ENOENT);
}

// A connected pair of sockets made as libcurl makes its connections and Asio its sockets: without
// close-on-exec, so only the child's side of a start keeps them from a child.
struct InheritableSocket {
    int ours = -1; // the end the program closes
    int peer = -1; // the end that sees the close
    InheritableSocket() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        peer = fds[1];
    }
    ~InheritableSocket() {
        for (int fd : {ours, peer})
            if (fd >= 0) ::close(fd);
    }
    // Closes our end: true when the peer then reads the end of the stream, within a bound far
    // beyond any load (a child that holds our end keeps the stream open).
    bool close_reaches_peer() {
        ::close(std::exchange(ours, -1));
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return false;
        char c = 0;
        return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// Polls until `pid` runs the program named `name` (its exec done), for a loaded machine: up to 30 s.
bool eventually_runs(int pid, const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.filename() == name) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<int> numbers_of(const std::map<int, std::string>& descriptors) {
    std::vector<int> out;
    for (const auto& [fd, target] : descriptors)
        out.push_back(fd);
    return out;
}

// The descriptors `pid` holds once it has settled: right after its exec the loader and the C
// library still open and close their own files (the shared libraries, the locale), so a reading
// is taken again until it shows the standard streams alone, for up to 20 s. What the child got
// from us stays open all along, so it is still in the last reading.
std::vector<int> settled_descriptors(int pid) {
    std::vector<int> numbers;
    for (int i = 0; i < 2000; ++i) {
        numbers = numbers_of(testing::open_descriptors(pid));
        if (numbers == std::vector<int>{0, 1, 2}) break;
        std::this_thread::sleep_for(10ms);
    }
    return numbers;
}

// A child holds its standard streams and nothing else of ours: no socket or file opened without
// close-on-exec (libcurl's and Asio's sockets, std::ofstream's files), so a socket we close is
// closed for its peer while the child still runs. Through run_process and start_detached alike.
TEST(Process, AChildHoldsOnlyItsStandardStreams) {
    TempFolder dir("pylo-descriptors");
    std::ofstream open_file(dir.path / "open file");
    ASSERT_TRUE(open_file.is_open());
    auto rt = make_runtime();

    {
        SCOPED_TRACE("run_process");
        InheritableSocket socket;
        std::atomic<int> pid{0};
        RunOptions options;
        options.on_stdout_line = [&pid](std::string_view line) { pid = std::stoi(std::string(line)); };
        Result<RunOutcome> outcome = AppError::io("not run");
        std::thread run([&] { outcome = block_on(*rt, run_process(sh("echo $$; exec sleep 600"), options)); });
        for (int i = 0; i < 3000 && pid == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(pid, 0);
        EXPECT_TRUE(eventually_runs(pid, "sleep"));
        EXPECT_EQ(settled_descriptors(pid), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(socket.close_reaches_peer());
        EXPECT_TRUE(process_exists(pid)) << "the child ended before the close was seen";
        ::kill(pid, SIGKILL);
        run.join();
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        EXPECT_EQ(outcome->status.signal, SIGKILL);
    }
    {
        SCOPED_TRACE("start_detached");
        InheritableSocket socket;
        const auto record = dir.path / "pid";
        const DetachedStart started = start_detached(sh("echo $$ > " + path_text(record) + "; exec sleep 600"));
        ASSERT_EQ(started.error, 0);
        const std::vector<int> pid = wait_for_pids(record, 1);
        ASSERT_EQ(pid.size(), 1u);
        EXPECT_TRUE(eventually_runs(pid[0], "sleep"));
        EXPECT_EQ(settled_descriptors(pid[0]), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(socket.close_reaches_peer());
        EXPECT_TRUE(process_exists(pid[0])) << "the child ended before the close was seen";
        ::kill(pid[0], SIGKILL);
        EXPECT_TRUE(eventually_ended(pid[0]));
    }
}

// Every start by name takes its program from the absolute folders of PATH only: an empty entry
// (PATH empty, or a leading, trailing or doubled ':') would mean the working folder and a
// relative one a folder under it, so neither is searched, whatever the working folder holds.
TEST(Process, ProgramsAreFoundInTheAbsoluteFoldersOfPathOnly) {
    testing::Sandbox box;
    const std::string name = "pylo-path-stand-in";
    for (const char* folder : {"", "rel", "abs"}) {
        std::filesystem::create_directories(box.path(folder));
        testing::write_file(box.path(folder) / name, "#!/bin/sh\nexit 7\n");
        std::filesystem::permissions(box.path(folder) / name, std::filesystem::perms::owner_all);
    }
    const std::string abs = box.path("abs").string();
    const std::filesystem::path working_folder = std::filesystem::current_path();
    std::filesystem::current_path(box.root());
    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {"", false},
        {":", false},
        {"::", false},
        {"rel", false},
        {".", false},
        {"./rel:rel/", false},
        {"/nonexistent:", false},
        {":/nonexistent", false},
        {"/nonexistent::/nonexistent", false},
        {":" + abs, true},
        {abs + ":", true},
        {"rel::" + abs, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        box.set_env("PATH", c.path);
        ProcessSpec by_name;
        by_name.program = name;
        const std::optional<std::filesystem::path> found = find_program_on_path(name);
        const DetachedStart started = start_detached(by_name, 60s);
        if (c.found) {
            EXPECT_EQ(found, box.path("abs") / name);
            EXPECT_EQ(started.error, 0);
            EXPECT_TRUE(started.status && started.status->code == 7);
        } else {
            EXPECT_EQ(found, std::nullopt);
            EXPECT_EQ(started.error, ENOENT);
        }
    }
    std::filesystem::current_path(working_folder);
}

} // namespace
} // namespace pylo::platform
