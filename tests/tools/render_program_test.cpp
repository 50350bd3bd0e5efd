/*
 * Runs is_renderer_program over a table of prepared files, naming the case that fails, and expects
 * false for a missing path.
 */
#include "support/program_files.h"
#include "tools/render_platform.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

TEST(RendererProgram, OnlyWhatARenderRunCanStart) {
    testing::Sandbox box;
    for (const testing::ProgramCase& c : testing::write_program_cases(box))
        EXPECT_EQ(is_renderer_program(c.file), c.program) << c.name;
    EXPECT_FALSE(is_renderer_program(box.path("missing")));
}

} // namespace
} // namespace pylo
