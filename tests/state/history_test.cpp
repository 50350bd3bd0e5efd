#include "state/history.h"

#include "records/text.h"
#include "state/managed_state.h"
#include "support/recording_app.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylo {
namespace {

using testing::RecordingApp;
using testing::Sandbox;

HistoryEntry entry(std::string title) { return new_history_entry("render", std::move(title), "detail", "started"); }

TEST(History, FirstAddWritesPrettyFileAndSendsSnapshot) {
    Sandbox box;
    RecordingApp app(box);
    HistoryEntry e = entry("one");
    ASSERT_TRUE(add_history_entry(app, e).ok());
    std::string file = testing::read_file(app.state().paths.history_file);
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
    empty.id = "";
    HistoryEntry blank = entry("b");
    blank.id = " ";
    ASSERT_TRUE(add_history_entry(app, empty).ok());
    ASSERT_TRUE(add_history_entry(app, blank).ok());
    auto all = read_history(app.state().paths).value();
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
    for (const auto& c : cases) {
        testing::write_file(file, c.bytes);
        auto r = read_history(app.state().paths);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_TRUE(r->empty()) << c.name;
    }
    ASSERT_TRUE(add_history_entry(app, entry("new")).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 1u);
}

TEST(History, ArrayFormEntryAndUnknownKeys) {
    Sandbox box;
    RecordingApp app(box);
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
    const std::string damaged = R"([{"id":"a","timestamp":"t","kind":"k","title":"x","status":"s"}, {"id":)";
    testing::write_file(file, damaged);
    ASSERT_TRUE(add_history_entry(app, entry("new")).ok());
    EXPECT_EQ(read_history(app.state().paths)->size(), 1u);
    EXPECT_EQ(testing::read_file(corrupt), damaged);

    // A second damaged file does not push out the first one kept.
    testing::write_file(file, "nonsense");
    ASSERT_TRUE(add_history_entry(app, entry("newer")).ok());
    EXPECT_EQ(testing::read_file(corrupt), damaged);
    EXPECT_EQ(testing::read_file(file.string() + ".corrupt.1"), "nonsense");

    // Nothing to keep from an empty file or a valid list.
    std::filesystem::remove(corrupt);
    std::filesystem::remove(file.string() + ".corrupt.1");
    testing::write_file(file, "");
    ASSERT_TRUE(add_history_entry(app, entry("again")).ok());
    ASSERT_TRUE(add_history_entry(app, entry("more")).ok());
    EXPECT_FALSE(std::filesystem::exists(corrupt));
}

TEST(History, InvalidUtf8IsAnIoErrorForReadAndAdd) {
    Sandbox box;
    RecordingApp app(box);
    testing::write_file(app.state().paths.history_file, "[\xFF]");
    auto r = read_history(app.state().paths);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(add_history_entry(app, entry("x")).ok());
    EXPECT_EQ(testing::read_file(app.state().paths.history_file), "[\xFF]");
    EXPECT_TRUE(app.events().empty());
}

TEST(History, ConcurrentAddsLoseNothing) {
    Sandbox box;
    RecordingApp app(box);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&app, t] {
            for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_history_entry(app, entry(std::to_string(t * 1000 + i))).ok());
        });
    }
    for (auto& th : threads) th.join();
    auto all = read_history(app.state().paths).value();
    ASSERT_EQ(all.size(), 100u);
    // Without lost updates each thread's kept entries are the newest run of its own, with no gap.
    std::map<int, std::vector<int>> kept;
    for (const auto& e : all) kept[std::stoi(e.title) / 1000].push_back(std::stoi(e.title) % 1000);
    for (auto& [thread, indexes] : kept) {
        for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], 49 - static_cast<int>(i)) << thread;
    }
}

} // namespace
} // namespace pylo
