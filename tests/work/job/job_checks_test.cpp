// Job checks, naming and the job folder.

#include "work/job/job_checks.h"

#include "records/text.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace pylo {
namespace {

namespace fs = std::filesystem;

// A job that passes validation as it stands, so a test can change one thing and know what caused
// the result. It names a beatmap but no mapset, and its output size of 1 passes where 0 is
// refused.
JobAssignment replay_job() {
    JobAssignment job;
    job.id = "job-1";
    job.render_mode = WorkerRenderMode::Replay;
    job.replay_url = "https://files.test/r.osr";
    job.beatmap_url = "https://files.test/b.osu";
    job.output_upload_url = "https://files.test/upload";
    job.output_storage_key = "videos/job-1.mp4";
    job.max_output_size_bytes = 1;
    job.resolution = {1920, 1080, 60};
    return job;
}

// Edges come in pairs: attempt 0 fails and 1 passes, 1280x720 fails at 30 and passes at 60.
// 1920x720 mixes two accepted sizes and fails, so a resolution is matched as a whole and not field
// by field. Blank text counts as missing for the id, the upload URL and the replay URL, while the
// id " a/b " passes, since sanitize_dir_name replaces such characters when a folder is named.
TEST(JobChecks, ValidationTable) {
    struct Case {
        std::function<void(JobAssignment&)> change;
        std::string message; // empty: valid
    } cases[] = {
        {[](JobAssignment&) {}, ""},
        {[](JobAssignment& j) { j.id = "   "; }, "job missing id"},
        {[](JobAssignment& j) { j.id = " a/b "; }, ""},
        {[](JobAssignment& j) { j.attempt_number = 0; }, "job declared invalid attempt number"},
        {[](JobAssignment& j) { j.attempt_number = 1; }, ""},
        {[](JobAssignment& j) { j.resolution = {1280, 720, 30}; }, "unexpected render resolution requested: 1280x720@30"},
        {[](JobAssignment& j) { j.resolution = {1280, 720, 60}; }, ""},
        {[](JobAssignment& j) { j.resolution = {1920, 720, 60}; }, "unexpected render resolution requested: 1920x720@60"},
        {[](JobAssignment& j) { j.resolution = {1280, 1080, 60}; }, "unexpected render resolution requested: 1280x1080@60"},
        {[](JobAssignment& j) { j.output_upload_url = " "; }, "job missing output upload URL"},
        {[](JobAssignment& j) { j.output_storage_key = ""; }, "job missing output storage key"},
        {[](JobAssignment& j) { j.max_output_size_bytes = 0; }, "job declared invalid max output size"},
        {[](JobAssignment& j) {
             // The replay is removed to show that this mode does without one. The index then
             // decides: -1 fails here and 0 passes in the next row.
             j.render_mode = WorkerRenderMode::Autoplay;
             j.replay_url.reset();
             j.mapset_url = "https://files.test/m.osz";
             j.difficulty_index = -1;
         },
         "autoplay job missing valid mapset URL or difficulty index"},
        {[](JobAssignment& j) {
             j.render_mode = WorkerRenderMode::Autoplay;
             j.replay_url.reset();
             j.mapset_url = "https://files.test/m.osz";
             j.difficulty_index = 0;
         },
         ""},
        {[](JobAssignment& j) { j.replay_url = " "; }, "replay job missing replay URL"},
        {[](JobAssignment& j) { j.mapset_url = "https://files.test/m.osz"; }, "replay job missing valid difficulty index for mapset"},
        {[](JobAssignment& j) { j.beatmap_url = ""; }, ""},
        {[](JobAssignment& j) { j.beatmap_url.reset(); }, "replay job missing resolved mapset or beatmap URL"},
        {[](JobAssignment& j) {
             // Two faults at once: the id is the one reported, so its check has to stay ahead of
             // the resolution check.
             j.id = "";
             j.resolution = {1, 1, 1};
         },
         "job missing id"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, or one row's change would leak into the next.
        JobAssignment job = replay_job();
        c.change(job);
        Status checked = validate_job_assignment(job);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error().display();
        } else {
            // Ends the test on failure because the next line reads error(), which a passing job
            // does not have.
            ASSERT_FALSE(checked.ok()) << c.message;
            EXPECT_EQ(checked.error().display(), "invalid input: " + c.message);
        }
    }
}

TEST(JobChecks, NamingRules) {
    // Blanks are not trimmed here: both spaces and the slash each turn into an underscore, so the
    // length stays at five.
    EXPECT_EQ(sanitize_dir_name(" a/b "), "_a_b_");
    EXPECT_EQ(sanitize_dir_name(std::string(100, 'x')), std::string(96, 'x'));
    // Four bytes but two characters, and two underscores come out: replacement goes by UTF-8
    // character, not by byte.
    EXPECT_EQ(sanitize_dir_name("\xC3\x84\xC3\x96"), "__");
    // An empty name is replaced by a UUID. Joined to the base folder as it is, it would name the
    // base folder itself.
    EXPECT_TRUE(text::is_uuid(sanitize_dir_name("")));

    // The fallback ".osr" is used when no usable extension is left: no hint, blanks, a bare dot,
    // 13 letters, or a dash as in "b-c". Otherwise the part after the last dot is taken in lower
    // case, so ".tar.gz" gives ".gz", and a bare "osr" gains its dot.
    struct Ext {
        std::optional<std::string> hint;
        std::string expected;
    } exts[] = {
        {std::nullopt, ".osr"}, {"  ", ".osr"},       {" .OSR ", ".osr"},     {"osr", ".osr"},
        {".", ".osr"},          {"file.", ".osr"},    {"." + std::string(13, 'a'), ".osr"},
        {"a.b-c", ".osr"},      {"Mapset.OSZ", ".osz"}, {"c:\\x\\y.osz", ".osz"}, {".tar.gz", ".gz"},
        {"/a/b.ZIP", ".zip"},   {".hidden", ".hidden"}, {"..", ".osr"},
    };
    for (const Ext& e : exts) EXPECT_EQ(normalize_file_extension(e.hint, ".osr"), e.expected) << e.hint.value_or("<none>");

    EXPECT_EQ(sanitize_file_stem("__Hud Logo__", "x"), "Hud_Logo");
    // Nothing but replaced characters leaves an empty stem after trimming, so the fallback steps
    // in. The next check shows that the fallback is filtered too: its blank becomes an underscore.
    EXPECT_EQ(sanitize_file_stem("***", "asset-3"), "asset-3");
    EXPECT_EQ(sanitize_file_stem(std::nullopt, "asset 3"), "asset_3");
    EXPECT_EQ(sanitize_file_stem("  \xC3\xA9t\xC3\xA9  ", "f"), "t");
    std::string out = "p-";
    // Appends to what `out` already holds and does not trim: the dot and the three-byte euro sign
    // become one underscore each, and the last one stays, unlike in sanitize_file_stem.
    filter_file_stem_chars("a.b\xE2\x82\xAC", out);
    EXPECT_EQ(out, "p-a_b_");
}

TEST(JobChecks, FolderLayoutAndCleanUp) {
    testing::Sandbox box;
    Result<fs::path> base = job_base_dir(box.root());
    ASSERT_TRUE(base.ok()) << base.error().display();
    // The user id in the name keeps two users who share one temp root out of each other's folder.
    EXPECT_EQ(base->filename(), "pylo-worker-" + std::to_string(::getuid()));
    struct stat st {};
    ASSERT_EQ(::stat(base->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    JobAssignment job = replay_job();
    job.mapset_extension = ".ZIP";
    JobFolderLayout layout = job_folder_layout(*base, job);
    EXPECT_EQ(layout.folder, *base / "job-1");
    EXPECT_EQ(layout.replay.filename(), "replay.osr");
    EXPECT_EQ(layout.mapset.filename(), "mapset.zip");
    EXPECT_EQ(layout.skin.filename(), "skin.osk");
    // The layout only works out paths. Creating the folder is left to prepare_job_folder.
    EXPECT_FALSE(fs::exists(layout.folder));

    // Stands for the remains of an earlier run with the same job id, which must not mix with the
    // new job's files.
    fs::create_directories(layout.folder / "old");
    testing::write_file(layout.folder / "old" / "stale.txt", "x");
    {
        // The cleanup object lives inside the Result, so the folder is removed when this block
        // ends. Files written after the call, nested ones included, have to go with it.
        Result<TempPathCleanup> cleanup = prepare_job_folder(layout);
        ASSERT_TRUE(cleanup.ok());
        EXPECT_TRUE(fs::is_directory(layout.folder));
        EXPECT_FALSE(fs::exists(layout.folder / "old"));
        fs::create_directories(layout.folder / "hud-assets");
        testing::write_file(layout.folder / "hud-assets" / "hud-0-a.png", "x");
        testing::write_file(layout.output, "video");
    }
    EXPECT_FALSE(fs::exists(layout.folder));
    EXPECT_TRUE(fs::exists(*base));
}

TEST(JobChecks, TheBaseFolderMustBeThisUsersOwnAndClosed) {
    testing::Sandbox box;
    const fs::path name = box.root() / ("pylo-worker-" + std::to_string(::getuid()));
    // A link planted in its place.
    fs::create_directories(box.path("elsewhere"));
    fs::create_directory_symlink(box.path("elsewhere"), name);
    EXPECT_FALSE(job_base_dir(box.root()).ok());
    // Removes the link itself and not the folder it points to, which frees the name for the next
    // step.
    fs::remove(name);
    // A folder open to others.
    fs::create_directories(name);
    ::chmod(name.c_str(), 0777);
    // The mode was set with chmod because the umask can take bits away from a newly created
    // folder.
    Result<fs::path> open = job_base_dir(box.root());
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().kind(), AppError::Kind::Io);
    ::chmod(name.c_str(), 0700);
    // The same folder passes once its mode is 0700, so the refusal above came from the mode alone.
    EXPECT_TRUE(job_base_dir(box.root()).ok());
    // A folder of another user (root can make one).
    if (::geteuid() == 0) {
        // Has to succeed, or the folder would still be root's and the next check would prove
        // nothing.
        ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(job_base_dir(box.root()).ok());
        ASSERT_EQ(::chown(name.c_str(), 0, 0), 0);
    }
    // A file in its place.
    fs::remove(name);
    testing::write_file(name, "x");
    EXPECT_FALSE(job_base_dir(box.root()).ok());
}

} // namespace
} // namespace pylo
