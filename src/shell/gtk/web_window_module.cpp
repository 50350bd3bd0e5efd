// Opening the window's module (web_window.h) and the settings the page's engine reads at start.

#include "shell/gtk/web_window.h"

#include "platform/process.h"
#include "shell/core/program_path.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pylo::shell {

// The build id of the module this program was built with (generated at build time).
extern const char kWindowModuleBuildIdentity[];

void configure_page_script_engine() {
    // JavaScriptCore reads its options from the environment when it starts, in each process. The
    // programs we start are not ours to set up: a browser built on the same engine would run its
    // pages without the compilers too.
    constexpr const char* kNoCompilers = "JSC_useJIT";
    if (std::getenv(kNoCompilers)) return;
    ::setenv(kNoCompilers, "false", 1);
    platform::withhold_from_children(kNoCompilers);
}

namespace {

constexpr const char* kModuleName = "pylo-window.so";

bool g_other_build_found = false;

// The GNU build id of the ELF file open as `fd`, as lowercase hex; empty when it has none or is
// not a 64-bit ELF file of this machine's byte order. Reads the file only: nothing of it runs.
std::string build_id_of(int fd) {
    auto read_at = [fd](void* into, std::size_t size, off_t at) {
        return ::pread(fd, into, size, at) == static_cast<ssize_t>(size);
    };
    Elf64_Ehdr header{};
    if (!read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 64)
        return {};
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(&segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment))) return {};
        if (segment.p_type != PT_NOTE || segment.p_filesz > 64 * 1024) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        if (!read_at(notes.data(), notes.size(), static_cast<off_t>(segment.p_offset))) return {};
        auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
            Elf64_Nhdr note{};
            std::memcpy(&note, notes.data() + at, sizeof note);
            const std::size_t name_at = at + sizeof note;
            const std::size_t desc_at = name_at + aligned(note.n_namesz);
            const std::size_t next = desc_at + aligned(note.n_descsz);
            if (next > notes.size()) break;
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(notes.data() + name_at, "GNU", 4) == 0 && note.n_descsz > 0) {
                std::string hex;
                for (std::size_t b = 0; b < note.n_descsz; ++b) {
                    char digits[3];
                    std::snprintf(digits, sizeof digits, "%02x", notes[desc_at + b]);
                    hex += digits;
                }
                return hex;
            }
            at = next;
        }
    }
    return {};
}

// The module's libraries search their own list (the module's, which names the libraries that bind
// most first) before the program's: the loader's searches for WebKit's libraries otherwise pass
// through every library of the program first, which costs a shown start tens of milliseconds of
// its main thread. The module's list finds each symbol where the program's would (the build names
// the libraries for that; a test checks it), but not in a library preloaded into the program
// (LD_PRELOAD, /etc/ld.so.preload), which is meant to come first for every library: with one,
// the searches go the usual way.
int deep_binding() {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload && *preload) return 0;
    std::error_code ec;
    if (std::filesystem::file_size("/etc/ld.so.preload", ec) > 0 && !ec) return 0;
    return RTLD_DEEPBIND;
}

// Beside the program (its build folder), then where the install lays it out. A module is opened
// only when its build identity is the program's: a module replaced while the program ran (an
// update) may lay out the types they share otherwise. The file checked is the file opened (by its
// descriptor), whatever is renamed over its name meanwhile. Opened once and never closed: the
// window's types stay registered with GLib for the rest of the process.
Result<MakeWebWindow> open_window_module() {
    static MakeWebWindow make = nullptr;
    if (make) return make;
    Result<std::filesystem::path> program = current_program_path();
    if (!program.ok()) return std::move(program).error();
    const std::filesystem::path folder = program.value().parent_path();
    std::vector<std::filesystem::path> places = {folder / kModuleName,
                                                 folder / PYLO_WINDOW_MODULE_DIR / kModuleName};
    if (std::string(PYLO_WINDOW_MODULE_DIR) != "../lib/pylo") places.push_back(folder / "../lib/pylo" / kModuleName);
    std::string failures;
    g_other_build_found = false;
    for (const std::filesystem::path& place : places) {
        const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const std::string identity = build_id_of(fd);
        if (identity != kWindowModuleBuildIdentity) {
            ::close(fd);
            g_other_build_found = true;
            failures += "; " + place.string() + " is of another build (" + (identity.empty() ? "none" : identity) +
                        ", this program's is " + kWindowModuleBuildIdentity + ")";
            continue;
        }
        // Bound lazily, as the libraries of a program are at its start: WebKit's libraries bind
        // thousands of symbols the window never calls.
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
        void* module = dlopen(by_descriptor.c_str(), RTLD_LAZY | RTLD_LOCAL | deep_binding());
        ::close(fd);
        if (!module) {
            const char* why = dlerror();
            failures += "; " + place.string() + ": " + (why ? why : "cannot be opened");
            continue;
        }
        make = reinterpret_cast<MakeWebWindow>(dlsym(module, kMakeWebWindowSymbol));
        if (make) return make;
        failures += "; " + place.string() + " has no window";
    }
    return AppError::shell("cannot open the window's module " + std::string(kModuleName) + " beside " +
                           program.value().string() + " or in its " + PYLO_WINDOW_MODULE_DIR + " folder" +
                           failures);
}

} // namespace

bool window_module_of_other_build() { return g_other_build_found; }

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowSettings& settings, WebAssetTable assets,
                                                     std::string content_security_policy,
                                                     std::string user_style_sheet, WebWindowHandlers handlers) {
    Result<MakeWebWindow> make = open_window_module();
    if (!make.ok()) return std::move(make).error();
    return std::unique_ptr<WebWindow>(make.value()(settings, assets, std::move(content_security_policy),
                                                   std::move(user_style_sheet), std::move(handlers)));
}

} // namespace pylo::shell
