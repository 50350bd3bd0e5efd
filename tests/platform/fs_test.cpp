#include "platform/fs.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace pylo {
namespace {

// A destination that names the source by another spelling is refused before anything is cut;
// another file is still replaced whole.
TEST(CopyFile, RefusesToCopyAFileOntoItself) {
    testing::Sandbox box;
    const std::filesystem::path source = box.path("a/f");
    testing::write_file(source, "the source");
    std::filesystem::create_directory_symlink(box.path("a"), box.path("link"));
    std::filesystem::create_hard_link(source, box.path("a/hard"));
    for (const std::filesystem::path& same :
         {box.path("a/./f"), std::filesystem::path(box.path("a").string() + "//f"), box.path("link/f"),
          box.path("a/hard"), source}) {
        Status copied = fs::copy_file(source, same);
        ASSERT_FALSE(copied.ok()) << same;
        EXPECT_EQ(copied.error().display(), "I/O error: File exists (os error 17)") << same;
        EXPECT_EQ(testing::read_file(source), "the source") << same;
    }

    const std::filesystem::path other = box.path("b");
    testing::write_file(other, "a longer file that the copy replaces");
    ASSERT_TRUE(fs::copy_file(source, other).ok());
    EXPECT_EQ(testing::read_file(other), "the source");
}

} // namespace
} // namespace pylo
