/*
 * Checks where FFmpeg's tools are looked for: in the managed folder first, then through PATH, with
 * the managed path as the answer when nothing is found. Each test lays out small files in a
 * sandbox, sets PATH and PATHEXT through it, and compares the path and source that come back. The
 * Windows build's names get an extension, while the system's build uses plain names.
 */
#include "tools/ffmpeg_discovery.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace pylo {
namespace {

class FfmpegDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        paths_ = project_paths_under(box_.path("roaming"), box_.path("local"));
        // Both variables are cleared so that tools installed on the test machine cannot be found.
        // Tests that need a search path set their own.
        box_.set_env("PATHEXT", std::nullopt);
        box_.set_env("PATH", std::nullopt);
    }
    // The content does not matter to these tests, only that a regular file is there.
    std::filesystem::path touch(const std::string& rel) {
        auto p = box_.path(rel);
        testing::write_file(p, "x");
        return p;
    }
    testing::Sandbox box_;
    ProjectPaths paths_;
};

TEST_F(FfmpegDiscovery, ExeNames) {
    EXPECT_EQ(tool_exe_name("ffmpeg"), "ffmpeg.exe");
    // An extension that is already there is recognised in either case and kept as written.
    EXPECT_EQ(tool_exe_name("ffmpeg.EXE"), "ffmpeg.EXE");
    EXPECT_EQ(tool_exe_name(""), ".exe");
}

TEST_F(FfmpegDiscovery, NothingAnywhereFallsBackToManagedPath) {
    FfmpegToolStatus s = tool_status(paths_, "ffmpeg");
    EXPECT_EQ(s.path, (managed_tools_dir(paths_) / "ffmpeg.exe").string());
    EXPECT_EQ(s.directory, managed_tools_dir(paths_).string());
    EXPECT_FALSE(s.exists);
    EXPECT_EQ(s.source, ToolSource::Managed);
    // A folder in the managed place does not count.
    std::filesystem::create_directories(managed_tools_dir(paths_) / "ffmpeg.exe");
    EXPECT_FALSE(tool_status(paths_, "ffmpeg").exists);
}

TEST_F(FfmpegDiscovery, ManagedWinsOverPath) {
    touch("onpath/ffmpeg.exe");
    box_.set_env("PATH", box_.path("onpath").string());
    // As long as the managed folder holds no copy, the one on PATH is taken; the same query
    // changes its answer once the managed file is written below.
    EXPECT_EQ(tool_status(paths_, "ffmpeg").source, ToolSource::Path);
    std::filesystem::create_directories(managed_tools_dir(paths_));
    testing::write_file(managed_tools_dir(paths_) / "ffmpeg.exe", "x");
    FfmpegToolStatus s = tool_status(paths_, "ffmpeg");
    EXPECT_EQ(s.source, ToolSource::Managed);
    EXPECT_TRUE(s.exists);
}

TEST_F(FfmpegDiscovery, PathextOrderAndFirstPathEntryWin) {
    touch("a/ffmpeg.EXE");
    touch("b/ffmpeg.COM");
    box_.set_env("PATHEXT", ".COM;.EXE");
    // The folder "empty" is never created, so a PATH entry that does not exist has to be passed
    // over.
    box_.set_env("PATH", box_.path("empty").string() + ":" + box_.path("a").string() + ":" + box_.path("b").string());
    ResolvedTool r = resolve_tool_on_path(paths_, "ffmpeg");
    // The order of folders counts before the order of extensions: b holds the .COM that PATHEXT
    // lists first, yet a comes earlier in PATH.
    EXPECT_EQ(r.path, box_.path("a/ffmpeg.EXE"));
    EXPECT_EQ(r.source, ToolSource::Path);
    // Within one folder the order in PATHEXT decides, so the new .COM now wins over the .EXE
    // beside it.
    touch("a/ffmpeg.COM");
    EXPECT_EQ(resolve_tool_on_path(paths_, "ffmpeg").path, box_.path("a/ffmpeg.COM"));
}

TEST_F(FfmpegDiscovery, BlankPathextPiecesAreSkipped) {
    touch("a/ffmpeg.exe");
    // Split at the semicolons this gives a blank, " .EXE " and an empty piece; only .EXE remains
    // once blanks are trimmed and empty pieces dropped.
    box_.set_env("PATHEXT", " ; .EXE ;");
    box_.set_env("PATH", box_.path("a").string());
    // Candidates are ffmpeg.EXE then ffmpeg.exe; only the second exists here.
    EXPECT_EQ(resolve_tool_on_path(paths_, "ffmpeg").path, box_.path("a/ffmpeg.exe"));
}

TEST_F(FfmpegDiscovery, NameWithExtensionIsLookedUpAsItIs) {
    // This file would be found only if another .exe were added to a name that already has one. The
    // lookups below must therefore end at the managed path.
    touch("a/ffmpeg.exe.exe");
    box_.set_env("PATH", box_.path("a").string());
    EXPECT_EQ(resolve_tool_on_path(paths_, "ffmpeg.exe").source, ToolSource::Managed);
    EXPECT_EQ(resolve_tool_on_path(paths_, "ffmpeg.exe").path, managed_tools_dir(paths_) / "ffmpeg.exe");
}

TEST_F(FfmpegDiscovery, JsonForm) {
    // Nothing is installed, so both tools report the managed path and exists is false. The
    // comparison is on the exact text, which also fixes the order of the keys.
    FfmpegTools t = collect_ffmpeg_tools(paths_);
    std::string dir = managed_tools_dir(paths_).string();
    EXPECT_EQ(json::to_compact(to_json(t)),
              "{\"directory\":\"" + dir + "\",\"ffmpeg\":{\"path\":\"" + dir + "/ffmpeg.exe\",\"directory\":\"" + dir +
                  "\",\"exists\":false,\"source\":\"managed\"},\"ffprobe\":{\"path\":\"" + dir +
                  "/ffprobe.exe\",\"directory\":\"" + dir + "\",\"exists\":false,\"source\":\"managed\"},\"build\":\"windows\"}");
}

// The system's build (for a Linux renderer): plain names, bin/ffmpeg first, then PATH.
TEST_F(FfmpegDiscovery, TheSystemBuildTakesPlainNamesFromTheManagedFolderThenPath) {
    const std::filesystem::path managed = managed_tools_dir(paths_);
    const std::filesystem::path on_path = box_.path("usr-bin");
    std::filesystem::create_directories(on_path);
    testing::write_file(on_path / "ffmpeg", "#!/bin/sh\n");
    std::filesystem::permissions(on_path / "ffmpeg", std::filesystem::perms::owner_all);
    // This name is a decoy for the system's build, which looks for plain ffprobe. The Windows
    // search at the end of the test does find it.
    testing::write_file(on_path / "ffprobe.exe", "#!/bin/sh\n");
    std::filesystem::permissions(on_path / "ffprobe.exe", std::filesystem::perms::owner_all);
    box_.set_env("PATH", on_path.string());

    FfmpegTools t = collect_ffmpeg_tools(paths_, FfmpegBuild::System);
    EXPECT_EQ(t.build, FfmpegBuild::System);
    EXPECT_EQ(t.ffmpeg.path, (on_path / "ffmpeg").string());
    EXPECT_EQ(t.ffmpeg.source, ToolSource::Path);
    // No ".exe" for the system's build: found nowhere, it falls back to the managed name.
    EXPECT_EQ(t.ffprobe.path, (managed / "ffprobe").string());
    EXPECT_FALSE(t.ffprobe.exists);
    EXPECT_EQ(t.ffprobe.source, ToolSource::Managed);

    // The managed folder is filled only now, so that the same lookup of ffmpeg moves from PATH to
    // the managed copy.
    std::filesystem::create_directories(managed);
    testing::write_file(managed / "ffmpeg", "#!/bin/sh\n");
    EXPECT_EQ(resolve_tool(paths_, "ffmpeg", FfmpegBuild::System).path, managed / "ffmpeg");
    EXPECT_EQ(resolve_tool(paths_, "ffmpeg", FfmpegBuild::System).source, ToolSource::Managed);
    // The Windows build is the same search as before.
    EXPECT_EQ(resolve_tool(paths_, "ffprobe", FfmpegBuild::Windows).path, on_path / "ffprobe.exe");
}

} // namespace
} // namespace pylo
