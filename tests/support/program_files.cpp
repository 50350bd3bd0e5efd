/*
 * Builds small files that carry just enough of a format's opening bytes to be recognised, and
 * pairs each with the verdict a check should give.
 */
#include "support/program_files.h"

namespace pylo::testing {

namespace stdfs = std::filesystem;

std::vector<ProgramCase> write_program_cases(const Sandbox& box) {
    const stdfs::path dir = box.path("programs");
    stdfs::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& bytes, bool executable) {
        const stdfs::path file = dir / name;
        write_file(file, bytes);
        // Replaces the whole mode, so the result does not depend on the umask.
        stdfs::permissions(file, executable ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write);
        return file;
    };
    std::string pe(128, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    // The field at 0x3c holds the offset of the PE signature, here 0x40, where the next line puts
    // it.
    pe[0x3c] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    // The literal is split because "\x7fE" would read the E as another hex digit.
    const std::string elf = std::string("\x7f" "ELF", 4) + std::string(60, '\2');
    stdfs::create_directories(dir / "folder");
    return {
        {"PE image without an execute permission", write("renderer.exe", pe, false), true},
        {"ELF image with an execute permission", write("renderer", elf, true), true},
        {"ELF image without an execute permission", write("renderer-no-exec", elf, false), false},
        {"#! script with an execute permission", write("renderer.sh", "#!/bin/sh\nexit 0\n", true), true},
        {"empty data file", write("osu!.db", "", false), false},
        {"data file with an execute permission", write("notes.txt", "not a program\n", true), false},
        {"folder", dir / "folder", false},
    };
}

} // namespace pylo::testing
