#include "platform/windows_programs.h"

#include "platform/runtime.h"
#include "support/sandbox.h"
#include "support/wine_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
    box.set_env("PATH", ":" + box.path("c").string() + ":" + box.path("a").string() + ":" + box.path("b").string());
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
    ASSERT_TRUE(block_on(*rt, host.ensure_prefix(wine, [&] { ++created; })).ok());
    EXPECT_EQ(created, 0);

    const auto run_version = [&]() -> boost::asio::awaitable<Result<RunOutcome>> {
        WineHost::Hold outer = co_await host.hold(wine);
        WineHost::Hold inner = co_await host.hold(wine);
        ProcessSpec spec;
        spec.program = testing::wine_stand_in("stand_in_ffmpeg.exe");
        spec.args = {"-version"};
        spec.stdout_mode = OutputMode::Pipe;
        host.wrap(spec, wine, {});
        RunOptions options;
        options.time_limit = 60s;
        options.capture_bytes = 4096;
        Result<RunOutcome> run = co_await run_process(std::move(spec), std::move(options));
        co_await host.release(std::move(inner));
        // One hold is still out: the server stays.
        EXPECT_FALSE(testing::wine_processes_for(host.prefix()).empty());
        co_await host.release(std::move(outer));
        co_return run;
    };
    Result<RunOutcome> run = block_on(*rt, run_version());
    ASSERT_TRUE(run.ok()) << run.error().display();
    EXPECT_TRUE(run->status.success()) << run->status.display();
    EXPECT_NE(run->stdout_text.find("ffmpeg version stand-in"), std::string::npos);
    EXPECT_TRUE(testing::wine_processes_for(host.prefix()).empty());

    // Dropped with its task: the server still ends.
    const auto dropped = [&]() -> boost::asio::awaitable<void> {
        WineHost::Hold hold = co_await host.hold(wine);
        ProcessSpec spec;
        spec.program = testing::wine_stand_in("stand_in_ffmpeg.exe");
        spec.args = {"-version"};
        host.wrap(spec, wine, {});
        RunOptions options;
        options.time_limit = 60s;
        (void)co_await run_process(std::move(spec), std::move(options));
        EXPECT_FALSE(testing::wine_processes_for(host.prefix()).empty());
    };
    block_on(*rt, dropped());
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));

    // The program's exit ends the server of a held host with what it runs, here a Windows
    // program that would never end.
    Sandbox box;
    const fs::path hanging = box.path("hanging ffmpeg.exe");
    fs::copy_file(testing::wine_stand_in("stand_in_ffmpeg.exe"), hanging);
    WineHost::Hold held = block_on(*rt, host.hold(wine));
    // Started outside our process groups, as a renderer's own child may be.
    const std::string command = "STAND_IN_MODE=hang STAND_IN_RECORD='" + box.root().string() +
                                "' WINEDEBUG=-all WINEPREFIX='" + host.prefix().string() + "' setsid '" +
                                wine.wine.string() + "' '" + hanging.string() +
                                "' -i x out.mp4 </dev/null >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string marker = box.root().filename().string();
    ASSERT_TRUE(testing::eventually_none([&] {
        return fs::exists(box.path("hanging")) ? std::vector<int>{} : std::vector<int>{1};
    }));
    end_wine_servers();
    EXPECT_TRUE(testing::eventually_none([&] { return testing::processes_mentioning(marker); }));
    EXPECT_TRUE(testing::eventually_none([&] { return testing::wine_processes_for(host.prefix()); }));
    block_on(*rt, host.release(std::move(held)));
}

} // namespace
} // namespace pylo::platform
