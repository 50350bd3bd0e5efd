// The pickers' chooser end to end: GTK's own chooser opens modal to the main window, the window
// goes on drawing its page and answering the page while the chooser is open, and the command
// answers only once the user has chosen (typed on the chooser as a user would) or closed it.

#include "e2e_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The output of a shell command line, trimmed.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::optional<unsigned long> wait_for_window(XDisplay& display, const std::string& title) {
    std::optional<unsigned long> found;
    wait_until(
        [&] {
            found = display.find_window(title);
            return found && display.viewable(*found);
        },
        90s);
    return found;
}

TEST_F(ShellEndToEnd, FileChooserIsModalAndTheWindowKeepsDrawing) {
    fs::create_directories(home_ / "tools");
    // A program (the picker takes nothing else): a script with the execute permission.
    const fs::path renderer = home_ / "tools" / "renderer.sh";
    {
        std::FILE* f = std::fopen(renderer.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("#!/bin/sh\nexit 0\n", f);
        std::fclose(f);
    }
    fs::permissions(renderer, fs::perms::owner_all);
    Program program(home_, {}, read_text(PYLO_CHOOSER_SCRIPT));

    std::optional<unsigned long> chooser = wait_for_window(display_, "Select renderer binary");
    ASSERT_TRUE(chooser) << "no chooser; log:\n" << program.log();
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(display_.transient_for(*chooser), window);
    EXPECT_TRUE(display_.has_state(*chooser, "_NET_WM_STATE_MODAL"));

    // Moved aside, the chooser uncovers the window, which draws its page again at once: the part
    // beside the chooser holds the page's many colours, not one black rectangle.
    std::optional<std::array<int, 4>> main_box = display_.geometry(*window);
    ASSERT_TRUE(main_box);
    const auto [mx, my, mw, mh] = *main_box;
    const int aside_x = mx + mw * 2 / 3;
    display_.move(*chooser, aside_x, my + mh / 2);
    ASSERT_TRUE(wait_until(
        [&] {
            std::optional<std::array<int, 4>> box = display_.geometry(*chooser);
            return box && (*box)[0] == aside_x;
        },
        10s));
    std::this_thread::sleep_for(1s);
    fs::create_directories(PYLO_ARTIFACTS_DIR);
    const std::string shot = std::string(PYLO_ARTIFACTS_DIR) + "/shell-file-chooser-open.png";
    ASSERT_EQ(std::system(("import -window root " + shot).c_str()), 0);
    const std::string crop = std::to_string(aside_x - mx) + "x" + std::to_string(mh) + "+" +
                             std::to_string(mx) + "+" + std::to_string(my);
    const std::string colours =
        command_output("convert " + shot + " -crop " + crop + " +repage -format %k info:");
    EXPECT_GT(std::atoi(colours.c_str()), 200) << "colours of the uncovered window: " << colours;
    const std::string mean =
        command_output("convert " + shot + " -crop " + crop + " +repage -format '%[fx:mean]' info:");
    EXPECT_GT(std::atof(mean.c_str()), 0.03) << "mean brightness of the uncovered window: " << mean;

    // The user types the program's path on the chooser and confirms.
    ASSERT_TRUE(display_.type_line(*chooser, renderer.string()));
    EXPECT_TRUE(wait_until([&] { return !display_.viewable(*chooser); }, 20s));

    // The folder chooser comes next; closing it is a cancel.
    std::optional<unsigned long> folder = wait_for_window(display_, "Select osu!stable folder");
    ASSERT_TRUE(folder) << program.log();
    EXPECT_EQ(display_.transient_for(*folder), window);
    display_.request_close(*folder);

    std::optional<std::string> result = program.line_starting("PYLO_TEST_RESULT ", 60s);
    ASSERT_TRUE(result) << "no result from the page; log:\n" << program.log();
    Result<json::Value> parsed = json::parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    const json::Value& r = *parsed;
    EXPECT_TRUE(same_json(at(r, "second"),
                          R"({"ok":false,"error":"desktop shell error: a file chooser is already open","kind":"Shell","message":"a file chooser is already open"})"));
    EXPECT_EQ(at(r, "ticksWhileOpen"), json::Value(5));
    EXPECT_TRUE(same_json(at(r, "historyWhileOpen"), R"({"ok":true,"value":[]})"));
    EXPECT_EQ(at(r, "openAfterHistory"), json::Value(true));
    EXPECT_EQ(at(at(r, "renderer"), "value"), json::Value(renderer.string())) << *result;
    EXPECT_TRUE(same_json(at(r, "folder"), R"({"ok":true,"value":null})"));
    EXPECT_TRUE(program.running());
}

} // namespace
} // namespace pylo::testing
