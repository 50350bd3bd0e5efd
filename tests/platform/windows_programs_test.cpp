#include "platform/windows_programs.h"

#include "platform/runtime.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/wine_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sandbox;

std::unique_ptr<Runtime> make_wine_runtime() {
    auto rt = Runtime::create(2, 2);
    EXPECT_TRUE(rt.ok());
    return std::move(rt).value();
}

bool file_appears(const fs::path& file) {
    return testing::eventually_none(
        [&] { return fs::exists(file) ? std::vector<int>{} : std::vector<int>{1}; });
}

fs::perms perms_of(const fs::path& p) {
    return fs::symlink_status(p).permissions();
}

// A run of the stand-in FFmpeg's "-version" through Wine in `host`'s prefix, under a hold the
// caller has.
boost::asio::awaitable<Result<RunOutcome>> run_version_held(WineHost& host, const WineCommands& wine) {
    ProcessSpec spec;
    spec.program = testing::wine_stand_in("stand_in_ffmpeg.exe");
    spec.args = {"-version"};
    spec.stdout_mode = OutputMode::Pipe;
    host.wrap(spec, wine, {});
    RunOptions options;
    options.time_limit = 60s;
    options.capture_bytes = 4096;
    co_return co_await run_process(std::move(spec), std::move(options));
}

// The same under a hold of its own, given back afterwards.
boost::asio::awaitable<Result<RunOutcome>> run_version(WineHost& host, const WineCommands& wine) {
    WineHost::Hold hold = co_await host.hold(wine);
    Result<RunOutcome> run = co_await run_version_held(host, wine);
    co_await host.release(std::move(hold));
    co_return run;
}

// A Windows program that never ends, started through Wine in `prefix` outside our process
// groups (as a renderer's own child may be); it writes "hanging" into `record` once it runs.
void start_hanging_program(const fs::path& prefix, const fs::path& program, const fs::path& record) {
    const WineCommands wine = *find_wine();
    const std::string command = "STAND_IN_MODE=hang STAND_IN_RECORD='" + record.string() +
                                "' WINEDEBUG=-all WINEPREFIX='" + prefix.string() + "' setsid '" +
                                wine.wine.string() + "' '" + program.string() +
                                "' -i x out.mp4 </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(file_appears(record / "hanging"));
}

std::string wrapped_env(const ProcessSpec& spec, const std::string& name) {
    for (const auto& [n, v] : spec.env_set)
        if (n == name) return v;
    return "<unset>";
}

TEST(WindowsPrograms, TellsPeImagesFromNativePrograms) {
    Sandbox box;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        testing::write_file(box.path(name), bytes);
        return box.path(name);
    };
    std::string dos_only(128, '\0');
    dos_only[0] = 'M';
    dos_only[1] = 'Z';
    dos_only[0x3c] = 0x40; // points at bytes that are not "PE\0\0"
    std::string pe = dos_only;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    std::string far_pointer = pe;
    far_pointer[0x3c] = 0x7f; // past the end of the file
    far_pointer[0x3f] = 0x7f;
    struct Case {
        fs::path file;
        bool windows;
    } cases[] = {
        {write("pe.exe", pe), true},
        {write("dos-only.exe", dos_only), false},
        {write("far.exe", far_pointer), false},
        {write("short.exe", "MZ"), false},
        {write("script", "#!/bin/sh\nexit 0\n"), false},
        {write("empty", ""), false},
        {"/bin/sh", false},
        {box.path("missing"), false},
        {box.root(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_windows_program(c.file), c.windows) << c.file;
    if (testing::wine_missing().empty()) {
        EXPECT_TRUE(is_windows_program(testing::wine_stand_in("stand_in_renderer.exe")));
    }
}

TEST(WindowsPrograms, PathsInTheirWindowsForm) {
    EXPECT_EQ(wine_path_text("/tmp/job 1/out.mp4"), "Z:\\tmp\\job 1\\out.mp4");
    EXPECT_EQ(wine_path_text("/"), "Z:\\");
    EXPECT_EQ(wine_path_text("rel/dir/a.osr"), "rel\\dir\\a.osr");
}

TEST(WindowsPrograms, FindsExecutablesOnPathOnly) {
    Sandbox box;
    fs::create_directories(box.path("a"));
    fs::create_directories(box.path("b"));
    testing::write_file(box.path("a/tool"), "not executable");
    testing::write_file(box.path("b/tool"), "#!/bin/sh\n");
    fs::permissions(box.path("b/tool"), fs::perms::owner_all);
    fs::create_directories(box.path("c/tool")); // a folder does not count
    box.set_env("PATH",
                ":" + box.path("c").string() + ":" + box.path("a").string() + ":" + box.path("b").string());
    EXPECT_EQ(find_program_on_path("tool"), box.path("b/tool"));
    EXPECT_EQ(find_program_on_path("absent"), std::nullopt);
    EXPECT_EQ(find_program_on_path("b/tool"), std::nullopt);
    box.set_env("PATH", std::nullopt);
    EXPECT_EQ(find_program_on_path("tool"), std::nullopt);
    box.set_env("PATH", box.path("b").string());
    EXPECT_EQ(find_wine(), std::nullopt);
}

TEST(WindowsPrograms, WrapStartsTheProgramThroughWineWithItsOwnPrefix) {
    WineHost host("/data/wine");
    ProcessSpec spec;
    spec.program = "/data/bin/pylo.exe";
    spec.args = {"--out", "Z:\\tmp\\o.mp4"};
    spec.env_set = {{"WINEDEBUG", "+all"}, {"KEEP", "1"}};
    host.wrap(spec, WineCommands{"/usr/bin/wine", "/usr/bin/wineserver"},
              {"/data/bin/ffmpeg", "/odd;folder", "/data/more tools"});
    EXPECT_EQ(spec.program, "/usr/bin/wine");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"/data/bin/pylo.exe", "--out", "Z:\\tmp\\o.mp4"}));
    EXPECT_EQ(wrapped_env(spec, "WINEPREFIX"), "/data/wine");
    EXPECT_EQ(wrapped_env(spec, "WINEDEBUG"), "-all");
    EXPECT_EQ(wrapped_env(spec, "WINEDLLOVERRIDES"), "mscoree,mshtml=;winemenubuilder.exe=d");
    EXPECT_EQ(wrapped_env(spec, "WINEPATH"), "Z:\\data\\bin\\ffmpeg;Z:\\data\\more tools");
    EXPECT_EQ(wrapped_env(spec, "KEEP"), "1");
}

TEST(WindowsPrograms, WrapLeavesTheUsersOwnWineVariablesOut) {
    Sandbox box;
    box.set_env("WINEARCH", "win32");
    box.set_env("WINESERVER", "/opt/other/wineserver");
    box.set_env("WINEPATH", "C:\\other");
    WineHost host("/data/wine");
    ProcessSpec spec;
    spec.program = "/data/bin/pylo.exe";
    host.wrap(spec, WineCommands{"/usr/bin/wine", "/usr/bin/wineserver"}, {});
    for (const char* name : {"WINEARCH", "WINESERVER", "WINEPATH"})
        EXPECT_NE(std::find(spec.env_unset.begin(), spec.env_unset.end(), name), spec.env_unset.end())
            << name;
    EXPECT_EQ(wrapped_env(spec, "WINEPREFIX"), "/data/wine");
}

// The prefix is made once, a Windows program runs in it, and Wine's server ends with the last
// hold: given back, or dropped with its task.
TEST(WindowsPrograms, RunsThroughWineAndEndsTheServerWithTheLastHold) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    auto rt = make_wine_runtime();
    WineHost host(testing::shared_wine_prefix());
    const WineCommands wine = *find_wine();
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, {})).ok());
    EXPECT_TRUE(host.prefix_ready());
    int created = 0;
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, [&](const auto&) { ++created; })).ok());
    EXPECT_EQ(created, 0);

    // Under each hold a Windows program runs that never ends, outside our process groups (as a
    // renderer's own child may): it keeps the server up however long the checks take, and the
    // last hold's end must end it too.
    Sandbox box;
    const fs::path hanging = box.path("hanging ffmpeg.exe");
    fs::copy_file(testing::wine_stand_in("stand_in_ffmpeg.exe"), hanging);
    // Each record is a folder of its own; the box's name is in every such program's command line.
    const auto hang_in = [&](const std::string& record) {
        fs::create_directories(box.path(record));
        start_hanging_program(host.prefix(), hanging, box.path(record));
    };
    const std::string marker = box.root().filename().string();

    const auto held_run = [&]() -> boost::asio::awaitable<Result<RunOutcome>> {
        WineHost::Hold outer = co_await host.hold(wine);
        hang_in("held-run");
        Result<RunOutcome> run = co_await run_version(host, wine);
        // One hold is still out: the server stays.
        EXPECT_FALSE(testing::wine_processes_for(host.prefix()).empty());
        co_await host.release(std::move(outer));
        co_return run;
    };
    Result<RunOutcome> run = block_on(*rt, held_run());
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_TRUE(run->status.success()) << run->status.display();
    EXPECT_NE(run->stdout_text.find("ffmpeg version stand-in"), std::string::npos);
    EXPECT_TRUE(testing::wine_processes_for(host.prefix()).empty());
    EXPECT_TRUE(testing::processes_mentioning(marker).empty());

    // Dropped with its task: the server still ends.
    const auto dropped = [&]() -> boost::asio::awaitable<void> {
        WineHost::Hold hold = co_await host.hold(wine);
        hang_in("dropped");
        (void)co_await run_version_held(host, wine);
        EXPECT_FALSE(testing::wine_processes_for(host.prefix()).empty());
    };
    block_on(*rt, dropped());
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(marker); }));

    // The program's exit ends the server of a held host with what it runs, here a Windows
    // program that would never end.
    WineHost::Hold held = block_on(*rt, host.hold(wine));
    hang_in("at-exit");
    end_wine_servers();
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(marker); }));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
    block_on(*rt, host.release(std::move(held)));
}

// A hold dropped with its task ends the server before the next hold is granted, so the next run
// never meets a dying server.
TEST(WindowsPrograms, ADroppedHoldEndsTheServerBeforeTheNextHold) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    auto rt = make_wine_runtime();
    WineHost host(testing::shared_wine_prefix());
    const WineCommands wine = *find_wine();
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, {})).ok());

    const auto dropped_then_next = [&]() -> boost::asio::awaitable<std::vector<int>> {
        {
            WineHost::Hold hold = co_await host.hold(wine);
            (void)co_await run_version_held(host, wine);
        } // dropped, not given back
        WineHost::Hold next = co_await host.hold(wine);
        // Whatever of the prefix runs now, the old server or its end, would meet the next run.
        std::vector<int> running = testing::wine_processes_for(host.prefix());
        co_await host.release(std::move(next));
        co_return running;
    };
    EXPECT_EQ(block_on(*rt, dropped_then_next()), std::vector<int>{});
    Result<RunOutcome> run = block_on(*rt, run_version(host, wine));
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_TRUE(run->status.success()) << run->status.display();
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
}

// A program run through Wine gets nothing of ours either: no process of the prefix (the program,
// Wine's server and services) holds a socket we made without close-on-exec, as libcurl and Asio
// make theirs, and our close of it reaches its peer while the program still runs.
TEST(WindowsPrograms, NoProcessOfThePrefixHoldsADescriptorOfOurs) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    auto rt = make_wine_runtime();
    WineHost host(testing::shared_wine_prefix());
    const WineCommands wine = *find_wine();
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, {})).ok());
    Sandbox box;
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const std::string ours = testing::open_descriptors(::getpid()).at(sockets[0]);
    const std::string peer = testing::open_descriptors(::getpid()).at(sockets[1]);

    WineHost::Hold hold = block_on(*rt, host.hold(wine));
    ProcessSpec spec;
    spec.program = testing::wine_stand_in("stand_in_ffmpeg.exe");
    spec.args = {"-i", "x", "out.mp4"};
    spec.env_set = {{"STAND_IN_MODE", "hang"}, {"STAND_IN_RECORD", box.root().string()}};
    host.wrap(spec, wine, {});
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child.ok()) << child.error().display();
    EXPECT_TRUE(file_appears(box.path("hanging")));
    const std::vector<int> processes = testing::wine_processes_for(host.prefix());
    EXPECT_GE(processes.size(), 2u) << "the program and Wine's server";
    for (int pid : processes) {
        for (const auto& [fd, target] : testing::open_descriptors(pid)) {
            EXPECT_NE(target, ours) << "process " << pid << ", descriptor " << fd;
            EXPECT_NE(target, peer) << "process " << pid << ", descriptor " << fd;
        }
    }
    ::close(sockets[0]);
    pollfd p{sockets[1], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the close did not reach the peer";
    char c = 0;
    EXPECT_EQ(::recv(sockets[1], &c, 1, MSG_DONTWAIT), 0);
    ::close(sockets[1]);
    EXPECT_FALSE((*child)->try_wait()) << "the program ended before the close was seen";

    (*child)->kill();
    block_on(*rt, host.release(std::move(hold)));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
}

// The helper half of the next test, run as a process of its own: renders through Wine with a
// renderer whose FFmpeg never ends, then ends without a word, as a crash would.
TEST(WineHelper, RendersAndCrashes) {
    const char* record = std::getenv("PYLO_TEST_WINE_CRASH_RECORD");
    if (!record) GTEST_SKIP() << "run by WhatACrashLeftInThePrefixEndsAtTheNextStart";
    const fs::path dir = record;
    auto rt = make_wine_runtime();
    WineHost host(testing::shared_wine_prefix());
    const WineCommands wine = *find_wine();
    if (!block_on(*rt, host.ensure_prefix(wine, {})).ok()) ::_exit(3);
    WineHost::Hold hold = block_on(*rt, host.hold(wine));
    ProcessSpec spec;
    spec.program = dir / "renderer.exe";
    spec.args = {"--out", wine_path_text(dir / "out.mp4")};
    spec.env_set = {{"STAND_IN_MODE", "hang"}, {"STAND_IN_RECORD", dir.string()}};
    host.wrap(spec, wine, {dir / "tools"});
    auto child = ChildProcess::start(spec);
    if (!child.ok()) ::_exit(4);
    if (!file_appears(dir / "hanging")) ::_exit(5);
    ::raise(SIGKILL);
}

TEST(WindowsPrograms, WhatACrashLeftInThePrefixEndsAtTheNextStart) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    Sandbox box;
    fs::create_directories(box.path("tools"));
    fs::copy_file(testing::wine_stand_in("stand_in_renderer.exe"), box.path("renderer.exe"));
    fs::copy_file(testing::wine_stand_in("stand_in_ffmpeg.exe"), box.path("tools/ffmpeg.exe"));
    ProcessSpec helper;
    helper.program = fs::read_symlink("/proc/self/exe");
    helper.args = {"--gtest_filter=WineHelper.RendersAndCrashes"};
    helper.env_set = {{"PYLO_TEST_WINE_CRASH_RECORD", box.root().string()}};
    auto rt = make_wine_runtime();
    RunOptions options;
    options.time_limit = 180s;
    Result<RunOutcome> outcome = block_on(*rt, run_process(helper, options));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    ASSERT_EQ(outcome->status.signal, SIGKILL) << outcome->status.display();
    const std::string marker = box.root().filename().string();
    // The renderer's FFmpeg and Wine's own processes outlived the crash.
    ASSERT_FALSE(testing::processes_mentioning(marker).empty());

    WineHost next_start(testing::shared_wine_prefix());
    next_start.end_left_overs();
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(marker); }));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(next_start.prefix()); }));
    // A hold waits for that end; the prefix then runs programs as before.
    Result<RunOutcome> run = block_on(*rt, run_version(next_start, *find_wine()));
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_TRUE(run->status.success()) << run->status.display();
}

// A prefix path that is a link into another prefix: that prefix is never changed, booted,
// marked or ended, and its program keeps running.
TEST(WindowsPrograms, APrefixThatIsALinkIsNeverUsed) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    auto rt = make_wine_runtime();
    const WineCommands wine = *find_wine();
    WineHost theirs(testing::shared_wine_prefix());
    ASSERT_TRUE(block_on(*rt, theirs.ensure_prefix(wine, {})).ok());
    Sandbox box;
    const fs::path program = box.path("their program.exe");
    fs::copy_file(testing::wine_stand_in("stand_in_ffmpeg.exe"), program);
    start_hanging_program(theirs.prefix(), program, box.root());
    const std::string marker = box.root().filename().string();
    fs::permissions(theirs.prefix(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const fs::perms mode = perms_of(theirs.prefix());
    const auto mark_time = fs::last_write_time(theirs.prefix() / ".pylo-prefix-ready");

    fs::create_directories(box.path("data"));
    const fs::path link = box.path("data/wine");
    fs::create_directory_symlink(theirs.prefix(), link);
    WineHost ours(link);
    EXPECT_FALSE(ours.prefix_ready());
    bool created = false;
    Status made = block_on(*rt, ours.ensure_prefix(wine, [&](const auto&) { created = true; }));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind(), AppError::Kind::Process);
    EXPECT_NE(made.error().message().find("could not prepare the Wine prefix at " + link.string() +
                                          ": it is a link"),
              std::string::npos)
        << made.error().message();
    EXPECT_FALSE(created);
    // Neither a hold's end nor the start's end reaches the other prefix's server.
    block_on(*rt, ours.release(block_on(*rt, ours.hold(wine))));
    ours.end_left_overs();
    (void)block_on(*rt, ours.hold(wine)); // waits for that end, then is dropped
    EXPECT_FALSE(testing::processes_mentioning(marker).empty()) << "their program was ended";
    EXPECT_EQ(perms_of(theirs.prefix()), mode);
    EXPECT_EQ(fs::last_write_time(theirs.prefix() / ".pylo-prefix-ready"), mark_time);
    EXPECT_TRUE(fs::is_symlink(link));

    // Neither a plain file nor another user's folder is taken either.
    testing::write_file(box.path("data/file"), "not a prefix");
    Status file = block_on(*rt, WineHost(box.path("data/file")).ensure_prefix(wine, {}));
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().message().find("it is not a folder; remove " + box.path("data/file").string()),
              std::string::npos)
        << file.error().message();
    const fs::path foreign = ::geteuid() == 0 ? box.path("data/foreign") : fs::path("/usr");
    if (::geteuid() == 0) {
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const fs::perms foreign_mode = perms_of(foreign);
    WineHost other_user(foreign);
    EXPECT_FALSE(other_user.prefix_ready());
    Status owned = block_on(*rt, other_user.ensure_prefix(wine, {}));
    ASSERT_FALSE(owned.ok());
    EXPECT_NE(owned.error().message().find("belongs to another user"), std::string::npos)
        << owned.error().message();
    EXPECT_NE(owned.error().message().find("remove the folder " + foreign.string()), std::string::npos);
    EXPECT_EQ(perms_of(foreign), foreign_mode);
    EXPECT_FALSE(fs::exists(foreign / ".pylo-prefix-ready"));

    block_on(*rt, theirs.release(block_on(*rt, theirs.hold(wine))));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(marker); }));
}

// A half-made prefix left by a crash is set aside only once the start's end of what the crash left
// has run: with a stand-in Wine whose server end takes a moment to reach its server (found, as
// Wine finds it, by the prefix folder's inode), that end reaches the crashed folder, not the new
// one made in its place.
TEST(WindowsPrograms, TheStartsEndReachesTheCrashedPrefixNotTheNewOne) {
    Sandbox box;
    const fs::path calls = box.path("server calls");
    testing::write_file(box.path("bin/wine"),
                        "#!/bin/sh\n[ \"$1\" = wineboot ] || exit 1\n"
                        "mkdir -p \"$WINEPREFIX/drive_c\" && : > \"$WINEPREFIX/system.reg\" && "
                        ": > \"$WINEPREFIX/user.reg\"\n");
    testing::write_file(box.path("bin/wineserver"), "#!/bin/sh\n[ \"$1\" = -k ] && sleep 1\n"
                                                    "echo \"$1 $(stat -c %i \"$WINEPREFIX\")\" >> '" +
                                                        calls.string() + "'\n");
    fs::permissions(box.path("bin/wine"), fs::perms::owner_all);
    fs::permissions(box.path("bin/wineserver"), fs::perms::owner_all);
    box.set_env("PATH", box.path("bin").string() + ":" + std::getenv("PATH"));
    const std::optional<WineCommands> wine = find_wine();
    ASSERT_TRUE(wine);
    ASSERT_EQ(wine->wineserver, box.path("bin/wineserver"));

    // What a crash during the prefix's creation left: registry files, no ready mark.
    const fs::path prefix = box.path("data/wine");
    testing::write_file(prefix / "system.reg", "half");
    const auto inode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("none");
    };
    const std::string crashed = inode_of(prefix);

    auto rt = make_wine_runtime();
    WineHost host(prefix);
    host.end_left_overs();
    std::optional<fs::path> set_aside;
    Status made =
        block_on(*rt, host.ensure_prefix(*wine, [&](const std::optional<fs::path>& a) { set_aside = a; }));
    ASSERT_TRUE(made.ok()) << made.error().display();
    fs::path aside = prefix;
    aside += ".broken";
    EXPECT_EQ(set_aside, aside);
    EXPECT_EQ(inode_of(aside), crashed);
    EXPECT_TRUE(host.prefix_ready());
    const std::string fresh = inode_of(prefix);
    ASSERT_NE(fresh, crashed);

    // The start's end (-k, then -w for the server's own end) reached the crashed folder; whatever
    // came after it (the creation's own wait and the end of its hold) reached the new one.
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(calls));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << testing::read_file(calls);
    EXPECT_EQ(lines[0], "-k " + crashed) << testing::read_file(calls);
    EXPECT_EQ(lines[1], "-w " + crashed) << testing::read_file(calls);
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].ends_with(" " + fresh)) << testing::read_file(calls);
}

// A ready prefix that lost its registry and drive_c is moved aside and made anew, as 64-bit and
// with our own server whatever Wine settings the user exports.
TEST(WindowsPrograms, ABrokenPrefixIsMadeAnewWithoutTheUsersWineSettings) {
    ASSERT_EQ(testing::wine_missing(), "");
    testing::WinePrefixTurn turn;
    auto rt = make_wine_runtime();
    const WineCommands wine = *find_wine();
    WineHost host(testing::shared_wine_prefix());
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, {})).ok());
    fs::remove(host.prefix() / "system.reg");
    fs::remove(host.prefix() / "user.reg");
    fs::remove_all(host.prefix() / "drive_c");
    EXPECT_FALSE(host.prefix_ready());

    Sandbox box;
    const fs::path their_server = box.path("their wineserver");
    testing::write_file(their_server, "#!/bin/sh\ntouch '" + box.path("their server ran").string() + "'\n");
    fs::permissions(their_server, fs::perms::owner_all);
    box.set_env("WINEARCH", "win32");
    box.set_env("WINESERVER", their_server.string());
    box.set_env("WINELOADER", their_server.string());
    std::optional<fs::path> set_aside;
    Status made = block_on(
        *rt, host.ensure_prefix(wine, [&](const std::optional<fs::path>& aside) { set_aside = aside; }));
    ASSERT_TRUE(made.ok()) << made.error().display();
    fs::path expected_aside = host.prefix();
    expected_aside += ".broken";
    EXPECT_EQ(set_aside, expected_aside);
    EXPECT_TRUE(fs::is_directory(expected_aside));
    EXPECT_TRUE(host.prefix_ready());
    EXPECT_EQ(perms_of(host.prefix()), fs::perms::owner_all);
    EXPECT_NE(testing::read_file(host.prefix() / "system.reg").find("#arch=win64"), std::string::npos);
    Result<RunOutcome> run = block_on(*rt, run_version(host, wine));
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_TRUE(run->status.success()) << run->status.display();
    EXPECT_NE(run->stdout_text.find("ffmpeg version stand-in"), std::string::npos);
    EXPECT_FALSE(fs::exists(box.path("their server ran")));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
    fs::remove_all(expected_aside);
}

} // namespace
} // namespace pylo::platform
