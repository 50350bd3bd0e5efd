// The libraries the window's module names first in its list of needed libraries (to shorten the
// dynamic loader's symbol searches when it is opened) must not change what any symbol binds to:
// none of them may define a symbol that another library the module loads defines too. The program
// itself loads none of WebKit's libraries: the module brings them when the window is first shown.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string output_of(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return text;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    pclose(pipe);
    return text;
}

std::string quoted(const std::string& path) {
    std::string q = "'";
    for (char c : path)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The dynamic symbols a library defines, without their versions; the linker's own section
// markers, which many libraries export, are left out.
std::set<std::string> defined_symbols(const std::string& library) {
    static const std::set<std::string> markers = {"_init", "_fini", "__bss_start", "_edata", "_end"};
    std::set<std::string> names;
    std::istringstream lines(output_of("nm -D --defined-only " + quoted(library) + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (!(fields >> address >> kind >> name)) continue;
        name = name.substr(0, name.find('@'));
        if (!markers.contains(name)) names.insert(name);
    }
    return names;
}

TEST(ProgramLoadOrder, LibrariesNamedFirstShareNoSymbolWithAnother) {
    std::vector<std::string> early;
    std::istringstream list(PYLO_EARLY_BOUND_LIBRARIES);
    for (std::string item; std::getline(list, item, ':');)
        if (!item.empty()) early.push_back(item.substr(item.rfind('/') + 1));
    if (early.empty()) GTEST_SKIP() << "this build names no library first";

    // name => path for every library the program loads.
    std::map<std::string, std::string> loaded;
    std::string ldd = output_of("ldd " + quoted(PYLO_WINDOW_MODULE));
    std::regex entry(R"((\S+) => (\S+) \()");
    for (std::sregex_iterator it(ldd.begin(), ldd.end(), entry), end; it != end; ++it)
        loaded[(*it)[1]] = (*it)[2];
    ASSERT_GT(loaded.size(), early.size()) << ldd;

    std::map<std::string, std::set<std::string>> defined;
    for (const std::string& name : early) {
        ASSERT_TRUE(loaded.contains(name)) << name << " is not loaded by the program:\n" << ldd;
        defined[name] = defined_symbols(loaded[name]);
        EXPECT_FALSE(defined[name].empty()) << name;
    }
    for (const auto& [name, path] : loaded) {
        std::set<std::string> others = defined_symbols(path);
        for (const std::string& first : early) {
            if (first == name) continue;
            std::vector<std::string> shared;
            for (const std::string& symbol : defined[first])
                if (others.contains(symbol)) shared.push_back(symbol);
            EXPECT_TRUE(shared.empty()) << first << " and " << name << " both define " << shared.front()
                                        << " (and " << shared.size() - 1 << " more)";
        }
    }
}

TEST(ProgramLoadOrder, ProgramLoadsNoWebKitUntilItsWindowIsShown) {
    const std::string program = output_of("ldd " + quoted(PYLO_RELEASED_PROGRAM));
    ASSERT_NE(program.find("libgtk-3.so"), std::string::npos) << program;
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libflite"})
        EXPECT_EQ(program.find(library), std::string::npos) << library << " in\n" << program;
    EXPECT_NE(output_of("ldd " + quoted(PYLO_WINDOW_MODULE)).find("libwebkit2gtk-4.1.so"), std::string::npos);
}

} // namespace
