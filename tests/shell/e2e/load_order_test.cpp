// The libraries the window's module names first in its list of needed libraries (to shorten the
// dynamic loader's symbol searches when it is opened) must not change what any symbol binds to:
// none of them may define a symbol that another library the module loads defines too, and the
// module's own order, searched first, finds every symbol where the program's would. The program
// itself loads none of WebKit's libraries: the module brings them when the window is first shown.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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
// markers, which many libraries export, are left out. `for_binding`: with their versions, and
// only those whose binding can differ by the order searched, that is without unique symbols (bound
// once for the whole process) and type information (told apart by its name, wherever it is).
std::set<std::string> defined_symbols(const std::string& library, bool for_binding = false) {
    static const std::set<std::string> markers = {"_init", "_fini", "__bss_start", "_edata", "_end"};
    std::set<std::string> names;
    std::istringstream lines(output_of("nm -D --defined-only " + quoted(library) + " 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // Version names ("A") are no symbols to bind.
        if (!(fields >> address >> kind >> name) || kind == "A") continue;
        const std::string bare = name.substr(0, name.find('@'));
        if (markers.contains(bare)) continue;
        if (for_binding && (kind == "u" || bare.starts_with("_ZTI") || bare.starts_with("_ZTS") ||
                            bare.starts_with("_ZTV")))
            continue;
        // A version's default (@@) binds as the version itself (@) does.
        if (std::size_t twice = name.find("@@"); twice != std::string::npos) name.erase(twice, 1);
        names.insert(for_binding ? name : bare);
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

// The libraries `ldd` lists for `file`, in the order the loader searches them: name => path.
std::vector<std::pair<std::string, std::string>> libraries_in_order(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> order;
    std::string ldd = output_of("ldd " + quoted(file));
    std::regex entry(R"((\S+) => (\S+) \()");
    for (std::sregex_iterator it(ldd.begin(), ldd.end(), entry), end; it != end; ++it)
        order.emplace_back((*it)[1], (*it)[2]);
    return order;
}

// The module is opened with its own libraries searched first (deep binding), so its symbol
// searches skip the program's list: each symbol that several libraries define must still bind to
// the one it binds to when the program's list comes first, and the program itself must define
// no variable (a copied one, as `stdout` would be, is found only in the program's list).
TEST(ProgramLoadOrder, ModuleLibrariesBindAsTheyWouldAfterTheProgramsOwn) {
    const auto program = libraries_in_order(PYLO_RELEASED_PROGRAM);
    const auto module = libraries_in_order(PYLO_WINDOW_MODULE);
    ASSERT_FALSE(program.empty());
    ASSERT_FALSE(module.empty());
    std::set<std::string> in_program;
    for (const auto& [name, path] : program)
        in_program.insert(name);
    // The program's order: its own libraries, then the module's others.
    std::vector<std::pair<std::string, std::string>> program_first = program;
    for (const auto& library : module)
        if (!in_program.contains(library.first)) program_first.push_back(library);

    // symbol (with its version) => the first library of each order that defines it.
    auto first_definers = [](const std::vector<std::pair<std::string, std::string>>& order) {
        std::map<std::string, std::string> first;
        for (const auto& [name, path] : order)
            for (const std::string& symbol : defined_symbols(path, true))
                first.emplace(symbol, name);
        return first;
    };
    const std::map<std::string, std::string> deep = first_definers(module);
    const std::map<std::string, std::string> usual = first_definers(program_first);
    std::vector<std::string> moved;
    for (const auto& [symbol, library] : deep) {
        auto it = usual.find(symbol);
        if (it != usual.end() && it->second != library)
            moved.push_back(symbol + " (" + library + ", not " + it->second + ")");
    }
    std::string listed;
    for (const std::string& symbol : moved)
        listed += "\n  " + symbol;
    EXPECT_TRUE(moved.empty()) << moved.size() << " symbols bind elsewhere:" << listed;

    // Functions the program defines as well (inline C++ that a library also exports) and type
    // information (compared by name) are alike in both places; unique symbols bind once for
    // the whole process; a variable would be two.
    std::vector<std::string> copied;
    std::istringstream lines(output_of("nm -D --defined-only " + quoted(PYLO_RELEASED_PROGRAM)));
    static const std::set<std::string> markers = {"__bss_start", "_edata", "_end"};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (!(fields >> address >> kind >> name) || markers.contains(name)) continue;
        const bool alike = kind == "T" || kind == "W" || kind == "u" ||
                           (kind == "V" && (name.starts_with("_ZTI") || name.starts_with("_ZTS") ||
                                            name.starts_with("_ZTV")));
        if (!alike) copied.push_back(name);
    }
    EXPECT_TRUE(copied.empty()) << "the program defines " << copied.front() << " (and " << copied.size() - 1
                                << " more), which the module's libraries would not find";
}

TEST(ProgramLoadOrder, ProgramLoadsNoWebKitUntilItsWindowIsShown) {
    const std::string program = output_of("ldd " + quoted(PYLO_RELEASED_PROGRAM));
    ASSERT_NE(program.find("libgtk-3.so"), std::string::npos) << program;
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libflite"})
        EXPECT_EQ(program.find(library), std::string::npos) << library << " in\n" << program;
    EXPECT_NE(output_of("ldd " + quoted(PYLO_WINDOW_MODULE)).find("libwebkit2gtk-4.1.so"), std::string::npos);
}

} // namespace
