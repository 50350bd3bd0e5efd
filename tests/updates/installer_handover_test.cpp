// The installer hand-over: the Windows script as text, and the hand-over of this build with a
// stand-in installer that records how it was started.

#include "updates/installer_handover.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace pylo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallerHandover, WindowsScriptDoublesEveryQuoteThatEndsTheString) {
    const std::string script =
        windows_installer_handover_script(fs::path("C:\\Users\\O'Brien\\Pylo \xE2\x80\x99s\\Setup.exe"), 4242);
    EXPECT_EQ(script,
              "$installer = 'C:\\Users\\O''Brien\\Pylo \xE2\x80\x99\xE2\x80\x99s\\Setup.exe'\n"
              "$parentPid = 4242\n"
              "try { Wait-Process -Id $parentPid -Timeout 45 -ErrorAction SilentlyContinue } catch { }\n"
              "Start-Process -FilePath $installer -ArgumentList '/S' -WindowStyle Hidden\n");
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_NE(windows_installer_handover_script(fs::path("a\xFF.exe"), 1).find("a\xEF\xBF\xBD.exe"), std::string::npos);
    std::vector<std::string> command = windows_installer_handover_command("S");
    ASSERT_EQ(command.size(), 8u);
    EXPECT_EQ(command[0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.end()),
              (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command", "S"}));
}

TEST(InstallerHandover, StartsTheInstallerOnlyOnceTheProgramHasEnded) {
    testing::Sandbox box;
    // Spaces and quotes in the path must reach the installer as they are.
    const fs::path dir = box.path("it's a \"dir\" $(x)");
    fs::create_directories(dir);
    const fs::path installer = dir / "Setup.exe";
    const fs::path record = box.path("started.txt");
    testing::write_file(installer, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(installer, fs::perms::owner_all);

    // A short-lived stand-in for this program.
    const char* argv[] = {"/bin/sleep", "0.6", nullptr};
    pid_t parent = 0;
    ASSERT_EQ(posix_spawn(&parent, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(launch_client_installer_after(installer, parent).ok());

    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(record)) << "the installer started while the program still ran";
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);

    // The stand-in creates its record before it writes it: wait for the whole text.
    const std::string expected = installer.string() + "\n/S\n";
    const auto written = [&] {
        std::ifstream in(record, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (written() != expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(record)) << "the installer never started";
    EXPECT_EQ(testing::read_file(record), expected);
}

TEST(InstallerHandover, ThePathAndProcessIdAreArgumentsNeverScript) {
    std::vector<std::string> command = installer_handover_command("/tmp/a'$(b).exe", 77);
    ASSERT_EQ(command.size(), 6u);
    EXPECT_EQ(command[0], "/bin/sh");
    EXPECT_EQ(command[1], "-c");
    EXPECT_EQ(command[2], installer_handover_command("/other", 1)[2]);
    EXPECT_EQ(command[4], "77");
    EXPECT_EQ(command[5], "/tmp/a'$(b).exe");
}

} // namespace
} // namespace pylo
