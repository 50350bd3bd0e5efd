// Install-time tool: prints the Exec value that starts PROGRAM, written by the rule the program's
// autostart entry uses (desktop_exec_argument), for `cmake --install` to put in the desktop entry.
//
//   pylo_desktop_exec PROGRAM
//
// Exits 1, printing nothing to stdout, when no entry can name PROGRAM (text that is not UTF-8, or
// control characters other than line feed, tab and carriage return).

#include "shell/core/autostart.h"

#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pylo_desktop_exec PROGRAM\n", stderr);
        return 2;
    }
    const std::optional<std::string> exec = pylo::shell::desktop_exec_argument(argv[1]);
    if (!exec) {
        std::fprintf(stderr, "a desktop entry cannot name the program at %s\n", argv[1]);
        return 1;
    }
    std::fwrite(exec->data(), 1, exec->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
