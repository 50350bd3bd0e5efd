// The program as a desktop application: what `cmake --install` lays out (checked by Debian's
// desktop-file-validate and appstreamcli), that its window's X class is the one the desktop entry
// names, and the window's keyboard shortcuts.

#include "e2e_support.h"
#include "shell/core/desktop_identity.h"
#include "tray_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::kDesktopAppId;

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_text(file));
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && !line.starts_with('#')) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// A PNG file's width and height, from its header.
std::optional<std::pair<unsigned, unsigned>> png_size(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
    if (std::string(reinterpret_cast<char*>(head) + 1, 3) != "PNG") return std::nullopt;
    auto be32 = [&](int at) {
        return (unsigned(head[at]) << 24) | (unsigned(head[at + 1]) << 16) | (unsigned(head[at + 2]) << 8) | head[at + 3];
    };
    return std::pair{be32(16), be32(20)};
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

// One word for the shell, whatever `text` holds.
std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// `cmake --install` under `prefix` inside `root` (its DESTDIR); the log on failure.
::testing::AssertionResult install(const fs::path& root, const std::string& prefix) {
    const std::string command = "DESTDIR=" + shell_word(root.string()) + " '" PYLO_CMAKE_COMMAND "' --install '" PYLO_BUILD_DIR
                                "' --prefix " + shell_word(prefix) + " > '" + root.string() + "/install.log' 2>&1";
    if (run(command) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << read_text(root / "install.log");
}

TEST(DesktopInstall, LaysOutADesktopApplication) {
    char tmpl[] = "/tmp/pylo-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const fs::path usr = root / "usr";
    // What an earlier version installed under its own id goes, so that the menu lists one program.
    const std::string earlier = shell::kEarlierDesktopAppId;
    const std::vector<fs::path> earlier_files = {usr / "share/applications" / (earlier + ".desktop"),
                                                 usr / "share/metainfo" / (earlier + ".metainfo.xml"),
                                                 usr / "share/icons/hicolor/48x48/apps" / (earlier + ".png")};
    for (const fs::path& file : earlier_files) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "earlier";
    }
    ASSERT_TRUE(install(root, "/usr"));
    const std::string id = kDesktopAppId;
    for (const fs::path& file : earlier_files) EXPECT_FALSE(fs::exists(file)) << file;

    const fs::path program = usr / "bin/pylo";
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The window's module, where the installed program looks for it.
    EXPECT_TRUE(fs::exists(usr / PYLO_INSTALL_LIBDIR / "pylo/pylo-window.so"));

    // The entry is found by the application id, and names the program, the icon and the window's
    // class by it; the id does not end as a file name does, so launchers find the entry by it.
    EXPECT_FALSE(id.ends_with(".desktop"));
    const fs::path entry = usr / "share/applications" / (id + ".desktop");
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(run("desktop-file-validate '" + entry.string() + "'"), 0) << read_text(entry);
    std::map<std::string, std::string> keys = entry_keys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Pylo Desktop Client");
    EXPECT_EQ(keys["Exec"], "\"/usr/bin/pylo\"");
    EXPECT_EQ(keys["Icon"], id);
    EXPECT_EQ(keys["StartupWMClass"], id);
    EXPECT_EQ(keys["StartupNotify"], "true");

    // The icon in the hicolor theme: the drawing and pictures of it at each size.
    EXPECT_TRUE(fs::exists(usr / "share/icons/hicolor/scalable/apps" / (id + ".svg")));
    for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        EXPECT_EQ(png_size(usr / "share/icons/hicolor" / dir / "apps" / (id + ".png")), std::pair(size, size)) << dir;
    }

    // The metainfo: its id is the entry's, its launchable the entry's file name, its release this
    // version.
    const fs::path metainfo = usr / "share/metainfo" / (id + ".metainfo.xml");
    ASSERT_TRUE(fs::exists(metainfo));
    EXPECT_EQ(run("appstreamcli validate --no-net '" + metainfo.string() + "' > '" + root.string() +
                  "/metainfo.log' 2>&1"),
              0)
        << read_text(root / "metainfo.log");
    EXPECT_EQ(run("appstreamcli validate-tree --no-net '" + root.string() + "' > '" + root.string() +
                  "/tree.log' 2>&1"),
              0)
        << read_text(root / "tree.log");
    const std::string info = read_text(metainfo);
    EXPECT_NE(info.find("<id>" + id + "</id>"), std::string::npos);
    EXPECT_NE(info.find("<launchable type=\"desktop-id\">" + id + ".desktop</launchable>"), std::string::npos);
    EXPECT_NE(info.find("<release version=\"0.1.13\" date=\""), std::string::npos) << info;
    fs::remove_all(root);
}

// A prefix with the characters that the entry's Exec must quote or escape: the entry written for
// it passes the validator and names the program in it.
TEST(DesktopInstall, QuotesTheProgramOfAnyPrefix) {
    struct Case {
        const char* prefix;
        const char* exec;
    };
    const Case cases[] = {
        {"/opt/Pylo Desktop", R"("/opt/Pylo Desktop/bin/pylo")"},
        {"/home/o'brien/.local", R"("/home/o'brien/.local/bin/pylo")"},
        {"/opt/a;b&c(d)<e>|f~g*h?i#j", R"("/opt/a;b&c(d)<e>|f~g*h?i#j/bin/pylo")"},
        {"/opt/$x`y`100%", R"("/opt/\\$x\\`y\\`100%%/bin/pylo")"},
    };
    for (const Case& c : cases) {
        char tmpl[] = "/tmp/pylo-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const fs::path root = tmpl;
        ASSERT_TRUE(install(root, c.prefix)) << c.prefix;
        const fs::path entry = root / (std::string(c.prefix).substr(1) + "/share/applications/" + kDesktopAppId + ".desktop");
        EXPECT_EQ(entry_keys(entry)["Exec"], c.exec) << c.prefix;
        EXPECT_EQ(run("desktop-file-validate " + shell_word(entry.string())), 0) << c.prefix << "\n" << read_text(entry);
        fs::remove_all(root);
    }
}

// Ctrl+W closes the window as its close button does (here: hidden to the tray), Ctrl+Q quits
// as the tray's Quit does; the window's X class is the desktop entry's StartupWMClass.
TEST_F(ShellEndToEnd, KeyboardShortcutsCloseAndQuit) {
    TrayHost tray;
    Program program(home_, {}, page_script(true));
    ASSERT_TRUE(program.line_starting("PYLO_TEST_RESULT ", 90s)) << program.log();
    EXPECT_TRUE(wait_until([&] { return !tray.items().empty(); }, 30s)) << "the indicator did not register";
    std::optional<unsigned long> window = main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(display_.wm_class(*window), (std::array<std::string, 2>{kDesktopAppId, kDesktopAppId}));

    ASSERT_TRUE(display_.press_control(*window, 'w'));
    EXPECT_TRUE(wait_until([&] { return !display_.viewable(*window); }, 10s));
    EXPECT_TRUE(wait_until(
        [&] { return program.log().find("Main window hidden to tray") != std::string::npos; }, 10s))
        << program.log();
    EXPECT_TRUE(program.running());

    // A second start brings it back.
    Program second(home_, {}, "");
    second.set_ends_instance(false);
    EXPECT_TRUE(wait_until([&] { return !second.running(); }, 20s));
    ASSERT_TRUE(wait_until([&] { return display_.viewable(*window); }, 10s));

    ASSERT_TRUE(display_.press_control(*window, 'q'));
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 15s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0);
}

} // namespace
} // namespace pylo::testing
