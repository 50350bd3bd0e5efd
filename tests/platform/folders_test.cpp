#include "platform/folders.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pylo::platform {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(PrivateFolder, MadeOrReusedOnlyWhenItIsOurs) {
    testing::Sandbox box;
    const std::filesystem::path parent = box.path("tmp");
    std::filesystem::create_directories(parent);

    auto made = private_folder_in(parent, "pylo-1");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, parent / "pylo-1");
    EXPECT_EQ(mode_of(*made), 0700u);
    EXPECT_EQ(private_folder_in(parent, "pylo-1"), made) << "our own private folder is reused";

    // Folders that another user made, that anyone may write to, or a link: never used.
    std::vector<std::string> refused = {"open", "link"};
    std::filesystem::create_directories(parent / "theirs");
    ::chmod((parent / "theirs").c_str(), 0700);
    // Only root can give a folder away; elsewhere that case is left out.
    if (::chown((parent / "theirs").c_str(), ::geteuid() + 1000, ::getegid()) == 0)
        refused.push_back("theirs");
    std::filesystem::create_directories(parent / "open");
    ::chmod((parent / "open").c_str(), 0777);
    std::filesystem::create_directories(box.path("elsewhere"));
    ::chmod(box.path("elsewhere").c_str(), 0700);
    std::filesystem::create_directory_symlink(box.path("elsewhere"), parent / "link");
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        auto other = private_folder_in(parent, name);
        ASSERT_TRUE(other);
        EXPECT_NE(*other, parent / name);
        EXPECT_EQ(other->parent_path(), parent);
        EXPECT_TRUE(other->filename().string().starts_with(name + "-"));
        EXPECT_EQ(mode_of(*other), 0700u);
    }
    EXPECT_FALSE(private_folder_in(box.path("missing"), "x"));
}

} // namespace
} // namespace pylo::platform
