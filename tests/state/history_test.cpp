/*
 * These tests drive the history list through its two entry points, add_history_entry and
 * read_history, and check the file that lies between them. Each test works in a Sandbox with a
 * RecordingApp, which records the events and log lines an add causes. Many tests write
 * history_file directly, to stand for damage, old forms or an empty start, and then add or read to
 * see which entries survive. Order counts throughout: the newest entry comes first, both in the
 * file and in what is read back. The later tests make the write itself fail, or run many adds at
 * once.
 */
#include "state/history.h"

#include "platform/fs.h"
#include "records/text.h"
#include "state/managed_state.h"
#include "state/snapshot.h"
#include "support/fault_mounts.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylo {
namespace {

using testing::RecordingApp;
using testing::Sandbox;

// Only the title differs between calls, so the tests tell entries apart by title. The url stays
// unset and is written as null.
HistoryEntry entry(std::string title) { return new_history_entry("render", std::move(title), "detail", "started"); }

TEST(History, FirstAddWritesPrettyFileAndSendsSnapshot) {
    Sandbox box;
    RecordingApp app(box);
    HistoryEntry e = entry("one");
    ASSERT_TRUE(add_history_entry(app, e).ok());
    std::string file = testing::read_file(app.state().paths.history_file);
    // Compares the whole file byte for byte: two-space indent, this key order, url written even
    // when null, and no newline after the closing bracket. A change to the JSON writer that alters
    // any of these fails here.
    EXPECT_EQ(file, "[\n  {\n    \"id\": \"" + e.id + "\",\n    \"timestamp\": \"" + e.timestamp +
                        "\",\n    \"kind\": \"render\",\n    \"title\": \"one\",\n    \"detail\": \"detail\",\n"
                        "    \"status\": \"started\",\n    \"url\": null\n  }\n]");
    EXPECT_EQ(app.event_names(), std::vector<std::string>{"app:state"});
    auto read = read_history(app.state().paths);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), e);
    EXPECT_TRUE(text::is_uuid(e.id));
}

TEST(History, KeepsNewestHundred) {
    Sandbox box;
    RecordingApp app(box);
    // Titles 0 to 98 give 99 entries, one short of the limit. Adding "99" reaches 100, and adding
    // "100" pushes out the oldest, "0", so the list then runs from "100" down to "1".
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(add_history_entry(app, entry(std::to_string(i))).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 99u);
    ASSERT_TRUE(add_history_entry(app, entry("99")).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 100u);
    ASSERT_TRUE(add_history_entry(app, entry("100")).ok());
    auto all = read_history(app.state().paths).value();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front().title, "100");
    EXPECT_EQ(all.back().title, "1");
}

TEST(History, IdsEmptyGetsUuidBlankIsKept) {
    Sandbox box;
    RecordingApp app(box);
    HistoryEntry empty = entry("e");
    // Only a truly empty id is replaced when the entry is added. A single space counts as an id
    // and is stored as it is.
    empty.id = "";
    HistoryEntry blank = entry("b");
    blank.id = " ";
    ASSERT_TRUE(add_history_entry(app, empty).ok());
    ASSERT_TRUE(add_history_entry(app, blank).ok());
    auto all = read_history(app.state().paths).value();
    // The blank one was added last, so it stands at index 0 and the one with the generated id at
    // index 1.
    EXPECT_EQ(all[0].id, " ");
    EXPECT_TRUE(text::is_uuid(all[1].id));
}

TEST(History, FilesThatReadAsEmpty) {
    Sandbox box;
    RecordingApp app(box);
    const auto& file = app.state().paths.history_file;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty array", "[]"},
        {"zero bytes", ""},
        {"object", "{}"},
        {"not json", "nonsense"},
        {"byte-order mark", "\xEF\xBB\xBF[]"},
        {"entry lacking detail",
         R"([{"id":"a","timestamp":"t","kind":"k","title":"x","status":"s"}])"},
    };
    // Contents that hold no usable entry are not an error for the reader: the result is ok and the
    // list is empty. Callers can therefore not tell such a file from an empty history by the
    // status alone.
    for (const auto& c : cases) {
        testing::write_file(file, c.bytes);
        auto r = read_history(app.state().paths);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_TRUE(r->empty()) << c.name;
    }
    // The file still holds the last case, the entry lacking detail. The add succeeds over it, and
    // the count of 1 shows that the incomplete entry is not carried along.
    ASSERT_TRUE(add_history_entry(app, entry("new")).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 1u);
}

TEST(History, ArrayFormEntryAndUnknownKeys) {
    Sandbox box;
    RecordingApp app(box);
    // The array form gives the values by position: id, timestamp, kind, title, detail, status,
    // url. The object beside it leaves out url and has a key the reader does not know; neither
    // stops it from being read.
    testing::write_file(app.state().paths.history_file,
                        R"([["a","t","k","x","d","s",null],{"id":"b","timestamp":"t","kind":"k","title":"x",)"
                        R"("detail":"d","status":"s","extra":1}])");
    auto r = read_history(app.state().paths);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "a");
    EXPECT_FALSE((*r)[1].url.has_value());

    // The array form has exactly seven values: six (without `url`) or eight are not an entry.
    for (const char* bytes : {R"([["a","t","k","x","d","s"]])", R"([["a","t","k","x","d","s",null,1]])"}) {
        testing::write_file(app.state().paths.history_file, bytes);
        auto short_or_long = read_history(app.state().paths);
        ASSERT_TRUE(short_or_long.ok());
        EXPECT_TRUE(short_or_long->empty()) << bytes;
    }
    testing::write_file(app.state().paths.history_file, R"([["a","t","k","x","d","s","https://x"]])");
    EXPECT_EQ(read_history(app.state().paths)->at(0).url, std::optional<std::string>("https://x"));
}

TEST(History, AnUnreadableFileIsKeptBeforeItIsReplaced) {
    Sandbox box;
    RecordingApp app(box);
    const auto& file = app.state().paths.history_file;
    const std::filesystem::path corrupt = file.string() + ".corrupt";
    // The first object is complete JSON but lacks detail, and the second is cut off. Neither reads
    // as an entry, so after the add the list holds just the new one.
    const std::string damaged = R"([{"id":"a","timestamp":"t","kind":"k","title":"x","status":"s"}, {"id":)";
    testing::write_file(file, damaged);
    ASSERT_TRUE(add_history_entry(app, entry("new")).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 1u);
    EXPECT_EQ(testing::read_file(corrupt), damaged);

    // A second damaged file does not push out the first one kept.
    testing::write_file(file, "nonsense");
    // The name ending in .corrupt is taken by now, so this file goes to .corrupt.1 and the older
    // copy keeps its contents.
    ASSERT_TRUE(add_history_entry(app, entry("newer")).ok());
    EXPECT_EQ(testing::read_file(corrupt), damaged);
    EXPECT_EQ(testing::read_file(file.string() + ".corrupt.1"), "nonsense");

    // Nothing to keep from an empty file or a valid list.
    std::filesystem::remove(corrupt);
    // Both copies must go first, or the final check that no .corrupt file exists would find the
    // one made above.
    std::filesystem::remove(file.string() + ".corrupt.1");
    testing::write_file(file, "");
    ASSERT_TRUE(add_history_entry(app, entry("again")).ok());
    // The first add met the empty file; this one meets the valid list which that add wrote.
    // Neither may leave a copy behind.
    ASSERT_TRUE(add_history_entry(app, entry("more")).ok());
    EXPECT_FALSE(std::filesystem::exists(corrupt));
}

// The title goes into the JSON text without escaping, so it must hold no quote or backslash. Title
// "a" gives the id "id-a".
std::string stored_entry(const std::string& title) {
    return R"({"id":"id-)" + title + R"(","timestamp":"t","kind":"render","title":")" + title +
           R"(","detail":"d","status":"started","url":null})";
}

// Keeps the order of the entries, so comparing the result checks their order as well as which ones
// are there.
std::vector<std::string> titles(const std::vector<HistoryEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.title);
    return out;
}

// Finds the part anywhere in a line, so a caller needs to know only the piece it looks for, such
// as a path.
bool logged_with(RecordingApp& app, std::string_view part) {
    for (const std::string& line : app.log_messages())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Damage of each kind costs only what is damaged: the snapshot is built, the entries that read
// are shown and carried over by the next add, and a damaged file is set aside under a name that
// the log and the snapshot give.
TEST(History, ADamagedFileKeepsTheEntriesThatReadAndIsSetAsideLogged) {
    const std::string a = stored_entry("a");
    const std::string b = stored_entry("b");
    // In the "cut" case, 30 characters of entry c are left: they end just after the quote that
    // opens its third key, so c cannot be read while a and b can. The damaged flag says whether a
    // copy must be set aside; a byte-order mark alone does not count as damage.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> kept;
        bool damaged;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF[" + a + "," + b + "]", {"a", "b"}, false},
        {"one byte not UTF-8", "[" + a + "," + R"({"id":"x","timestamp":"t","kind":"k","title":"\xFF",)"
                                   R"("detail":"d","status":"s"})" + "," + b + "]", {"a", "b"}, true},
        {"cut", "[" + a + ",\n" + b + ",\n" + stored_entry("c").substr(0, 30), {"a", "b"}, true},
        {"an entry of a wrong type", "[" + a + R"(,{"id":"x","timestamp":"t","kind":"k","title":1,)"
                                         R"("detail":"d","status":"s"},)" + b + "]", {"a", "b"}, true},
        {"not a list", R"({"a":1})", {}, true},
        {"something after the list", "[" + a + "] x", {"a"}, true},
    };
    // Every case gets a fresh sandbox and app, so the .corrupt name is free and a log line from an
    // earlier case cannot satisfy the check.
    for (const auto& c : cases) {
        Sandbox box;
        RecordingApp app(box);
        const auto& file = app.state().paths.history_file;
        testing::write_file(file, c.bytes);

        Result<AppState> state = build_app_state(app);
        ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().display();
        EXPECT_EQ(titles(state->history), c.kept) << c.name;
        EXPECT_EQ(titles(read_history(app.state().paths).value()), c.kept) << c.name;

        ASSERT_TRUE(add_history_entry(app, entry("new")).ok()) << c.name;
        // The new entry comes first, then the survivors in their stored order. For the "cut" case
        // that is new, a, b.
        std::vector<std::string> expected{"new"};
        expected.insert(expected.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(titles(read_history(app.state().paths).value()), expected) << c.name;

        const std::filesystem::path corrupt = file.string() + ".corrupt";
        // The value is copied out because find points into the temporary that to_json returns,
        // which is gone once this statement ends.
        const json::Value runtime = *to_json(build_app_state(app).value()).find("runtime");
        if (c.damaged) {
            EXPECT_EQ(testing::read_file(corrupt), c.bytes) << c.name;
            EXPECT_TRUE(logged_with(app, corrupt.string())) << c.name;
            ASSERT_NE(runtime.find("historySetAside"), nullptr) << c.name;
            EXPECT_EQ(runtime.find("historySetAside")->as_string(), corrupt.string()) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(corrupt)) << c.name;
            // With nothing set aside, the key is absent from the snapshot, not present with a null
            // value.
            EXPECT_EQ(runtime.find("historySetAside"), nullptr) << c.name;
        }
    }
}

// A file that cannot be read at all still costs no snapshot, and no entry: it waits.
TEST(History, AFileThatCannotBeReadCostsNoSnapshot) {
    Sandbox box;
    RecordingApp app(box);
    // A folder in the file's place makes the read itself fail. That is an error from read_history,
    // unlike unusable contents, yet build_app_state turns it into an empty list.
    std::filesystem::create_directories(app.state().paths.history_file);
    EXPECT_FALSE(read_history(app.state().paths).ok());
    Result<AppState> state = build_app_state(app);
    ASSERT_TRUE(state.ok()) << state.error().display();
    EXPECT_TRUE(state->history.empty());
}

// An entry that cannot be written is logged and written with the next one that can, in order.
TEST(History, AnEntryThatCannotBeWrittenIsLoggedAndWrittenWithTheNext) {
    Sandbox box;
    RecordingApp app(box);
    ASSERT_TRUE(add_history_entry(app, entry("first")).ok());
    app.clear();
    fs::inject_write_failure_after(0);
    const Status failed = add_history_entry(app, entry("lost?"));
    // Switched off before the first assertion: a failed ASSERT leaves the test at once, and the
    // injected failure would stay on for whatever writes next.
    fs::inject_write_failure_after(-1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(logged_with(app, "History entry not saved: " + failed.error().display()));
    // The failed write leaves the earlier file whole, and the waiting entry does not show up in
    // what is read from it.
    EXPECT_EQ(titles(read_history(app.state().paths).value()), std::vector<std::string>{"first"});

    ASSERT_TRUE(add_history_entry(app, entry("next")).ok());
    // The entry that waited takes its place by age, between the older "first" and the newer
    // "next".
    EXPECT_EQ(titles(read_history(app.state().paths).value()), (std::vector<std::string>{"next", "lost?", "first"}));
}

// The same on a real read-only and a real full data folder, where the test may mount them.
TEST(History, AReadOnlyOrFullDataFolderKeepsTheEntryUntilItHasRoom) {
    for (const bool full : {false, true}) {
        Sandbox box;
        RecordingApp app(box);
        const auto& dir = app.state().paths.data_dir;
        std::string why_not;
        std::unique_ptr<testing::FaultMount> mount = full ? testing::FaultMount::small_tmpfs(dir, 64 * 1024, why_not)
                                                          : testing::FaultMount::read_only(dir, why_not);
        // Skipping returns from the whole test, so when the read-only mount is refused the full
        // one is not tried either.
        if (!mount) GTEST_SKIP() << why_not;
        if (full) {
            ASSERT_TRUE(add_history_entry(app, entry("first")).ok());
            mount->fill();
        }
        const Status failed = add_history_entry(app, entry("waits"));
        ASSERT_FALSE(failed.ok()) << full;
        EXPECT_TRUE(logged_with(app, "History entry not saved: ")) << full;
        mount.reset();
        // The mount gone, the folder has room again (a read-only one shows what lay beneath).
        ASSERT_TRUE(add_history_entry(app, entry("later")).ok()) << full;
        const std::vector<std::string> got = titles(read_history(app.state().paths).value());
        // At least two, because which older entries follow depends on the mount: in the full case
        // "first" was written inside it.
        ASSERT_GE(got.size(), 2u) << full;
        EXPECT_EQ(got[0], "later");
        EXPECT_EQ(got[1], "waits");
    }
}

TEST(History, ConcurrentAddsLoseNothing) {
    Sandbox box;
    RecordingApp app(box);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&app, t] {
            // The title holds both numbers: write 7 of thread 3 is "3007", which the check below
            // splits again by dividing by 1000.
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_history_entry(app, entry(std::to_string(t * 1000 + i))).ok());
        });
    }
    for (auto& th : threads) th.join();
    auto all = read_history(app.state().paths).value();
    // 400 adds were made and the limit keeps 100 of them.
    ASSERT_EQ(all.size(), 100u);
    // Without lost updates each thread's kept entries are the newest run of its own, with no gap.
    std::map<int, std::vector<int>> kept;
    for (const auto& e : all) kept[std::stoi(e.title) / 1000].push_back(std::stoi(e.title) % 1000);
    for (auto& [thread, indexes] : kept) {
        // Newest first, so a thread's indexes must read 49, 48, 47 and so on. A thread whose
        // entries have all been pushed out has no place in the map and is not checked.
        for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], 49 - static_cast<int>(i)) << thread;
    }
}

} // namespace
} // namespace pylo
