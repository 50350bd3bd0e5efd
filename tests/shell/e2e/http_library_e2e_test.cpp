// The program opens libcurl when its state is made, after the window. A libcurl that cannot be
// loaded must end the start with a message that says so, not with a crash or a silent exit.

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

TEST(HttpLibraryEndToEnd, AnUnloadableLibcurlEndsTheStartWithItsReason) {
    const char* program = std::getenv("PYLO_RELEASED_EXECUTABLE");
    ASSERT_NE(program, nullptr);
    pylo::testing::Sandbox box;
    // Found before the system's copy, and not a library at all.
    const auto libs = box.path("libs");
    std::filesystem::create_directories(libs);
    std::ofstream(libs / "libcurl.so.4") << "not a shared object\n";
    std::filesystem::create_directories(box.home());

    // Without a display the stop is told on standard error alone and the program ends (with one,
    // its dialog waits for the user).
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY LD_LIBRARY_PATH='" + libs.string() + "' HOME='" + box.home().string() +
                                "' XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= '" + program +
                                "' 2>&1 >/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;)
        text.append(chunk, n);
    const int status = ::pclose(out);

    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find("failed to initialize Pylo app state:"), std::string::npos) << text;
    EXPECT_NE(text.find("the HTTP library libcurl.so.4 could not be loaded:"), std::string::npos) << text;
}

} // namespace
