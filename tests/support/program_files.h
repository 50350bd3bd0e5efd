#pragma once
// Files that may or may not be a renderer program, for the tests of the checks that refuse
// anything a renderer run could not start: a PE image, ELF images with and without an execute
// permission, a "#!" script, data files and a folder.

#include "support/sandbox.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pylo::testing {

struct ProgramCase {
    std::string name;
    std::filesystem::path file;
    bool program;
};

// Writes each case into `box` under "programs/" and returns them.
std::vector<ProgramCase> write_program_cases(const Sandbox& box);

} // namespace pylo::testing
