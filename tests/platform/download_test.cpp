/*
 * Runs verified downloads against a local HTTPS server and checks what they leave on disk: the new
 * body after a success, the old target after a failure, and no other file beside it either way.
 * The fixture supplies a sandboxed folder, the server and a client that trusts the server's
 * certificate. A test registers replies, takes a spec for one path, adds the checks it wants and
 * runs it, blocking or as an awaitable on a runtime. The digest helpers are tested separately,
 * without a server.
 */
#include "platform/download.h"

#include "platform/runtime.h"
#include "support/https_server.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pylo {
namespace {

using testing::HttpsServer;
using testing::pattern_bytes;
using testing::StreamedBody;
using testing::TestReply;

// Sorted because directory_iterator gives entries in no set order. Comparing the whole list with
// {"pylo.exe"} makes a leftover temporary file fail the test whatever its name is.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether this process still holds a descriptor of the file that `path` named before it was
// replaced.
bool holds_replaced_file(const std::filesystem::path& path) {
    // Linux adds " (deleted)" to the link text under /proc/self/fd once the file's name is gone,
    // which a rename over the target causes. A descriptor of the new file reads back without the
    // suffix and does not match.
    const std::string deleted = path.string() + " (deleted)";
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may close between the listing and this read. With the error code the call
        // then gives an empty path, which does not match, instead of throwing.
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == deleted) return true;
    }
    return false;
}

class DownloadTest : public ::testing::Test {
  protected:
    testing::Sandbox sandbox;
    HttpsServer server;
    // Members are initialised in the order they are declared, so the server must stand above the
    // client that reads its certificate, and the sandbox above dir, and dir above target.
    std::shared_ptr<HttpClient> client = [this] {
        HttpClientOptions options;
        options.extra_ca_pem = server.ca_pem();
        return HttpClient::create(options).value();
    }();
    std::filesystem::path dir = [this] {
        auto d = sandbox.path("bin");
        std::filesystem::create_directories(d);
        return d;
    }();
    std::filesystem::path target = dir / "pylo.exe";

    DownloadSpec spec(const std::string& path) {
        DownloadSpec s;
        s.request = HttpRequest::get(server.url(path));
        s.target = target;
        return s;
    }
};

TEST(Sha256, KnownDigestsAndFileMatching) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    testing::Sandbox box;
    const auto file = box.path("f.bin");
    testing::write_file(file, "abc");
    EXPECT_TRUE(file_matches_sha256(file, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
                    .value());
    // The digest here lacks its last digit (63 instead of 64): that counts as a mismatch, not an
    // error. The upper-case digest above matches, so letter case is ignored.
    EXPECT_FALSE(
        file_matches_sha256(file, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a").value());
    EXPECT_FALSE(file_matches_sha256(box.path("missing"), sha256_hex("abc")).value());
    // A missing file is simply no match, but a folder at the path is an Io error, so a caller can
    // tell "download it" from "something is in the way".
    auto folder = file_matches_sha256(box.root(), sha256_hex("abc"));
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
}

TEST_F(DownloadTest, VerifiedBodyReplacesTheTargetByRenameWithItsMode) {
    const std::string body = pattern_bytes(0, 300000);
    // Chunked, so no length is announced and expected_size has to be checked against the bytes
    // that arrive.
    server.on("GET", "/exe", TestReply::streamed(StreamedBody::of(body.size()).chunked()));
    testing::write_file(target, "old");
    struct stat before {};
    ::stat(target.c_str(), &before);
    auto s = spec("/exe");
    s.expected_size = body.size();
    s.expected_sha256 = sha256_hex(body);
    s.mode = 0755;
    auto r = download_verified_blocking(*client, s);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->size, body.size());
    EXPECT_EQ(r->sha256, sha256_hex(body));
    EXPECT_EQ(testing::read_file(target), body);
    struct stat after {};
    ::stat(target.c_str(), &after);
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file, renamed into place
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pylo.exe"});
}

TEST_F(DownloadTest, EveryFailedCheckLeavesTheTargetAndNoSibling) {
    const std::string body = pattern_bytes(0, 5000);
    server.on("GET", "/exe", TestReply::streamed(StreamedBody::of(body.size())));
    server.on("GET", "/chunked",
              TestReply::streamed(StreamedBody::of(body.size()).chunked().pieces_of(1000)));
    server.on("GET", "/empty", TestReply::text(200, ""));
    server.on("GET", "/missing", TestReply::text(404, "gone"));
    testing::write_file(target, "old");
    using K = DownloadProblem::Kind;
    struct Case {
        const char* path;
        std::optional<std::uint64_t> size, max;
        bool good_digest, refuse_empty;
        std::optional<K> kind;
        std::uint64_t received;
    };
    // The body has 5000 bytes. Expecting 5001 fails whether 5000 is announced or the chunks simply
    // end there. A cap of 4999 gives AnnouncedTooLarge when the length is known up front and
    // ExceededLimit when it shows only while streaming.
    const Case cases[] = {
        {"/exe", body.size() + 1, {}, true, false, K::SizeMismatch, body.size()},     // announced short
        {"/chunked", body.size() + 1, {}, true, false, K::SizeMismatch, body.size()}, // ends short
        {"/chunked", body.size() - 1, {}, true, false, K::SizeMismatch, 5000},        // runs over
        {"/exe", {}, body.size() - 1, true, false, K::AnnouncedTooLarge, body.size()},
        {"/chunked", {}, body.size() - 1, true, false, K::ExceededLimit, 5000},
        {"/exe", body.size(), {}, false, false, K::DigestMismatch, body.size()},
        {"/empty", {}, {}, false, true, K::Empty, 0},
        {"/missing", {}, {}, true, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = spec(c.path);
        s.expected_size = c.size;
        s.max_bytes = c.max;
        // The "/empty" case also gets a wrong digest yet must report Empty, so the check for
        // emptiness has to come before the digest comparison.
        s.expected_sha256 = c.good_digest ? sha256_hex(body) : sha256_hex("other");
        s.refuse_empty = c.refuse_empty;
        std::optional<DownloadProblem> seen;
        s.describe = [&seen](const DownloadProblem& p) {
            seen = p;
            return AppError::binary("refused");
        };
        auto r = download_verified_blocking(*client, s);
        ASSERT_FALSE(r.ok());
        if (c.kind) {
            EXPECT_EQ(r.error(), AppError::binary("refused"));
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->kind, *c.kind);
            // When a body runs over, the count at the moment of stopping depends on how the bytes
            // were split on the way, so received is compared for the other kinds.
            if (*c.kind != K::ExceededLimit && *c.kind != K::SizeMismatch) {
                EXPECT_EQ(seen->received, c.received);
            }
        } else {
            EXPECT_EQ(r.error().kind(), AppError::Kind::Http);
        }
        // The cases share one target, so a case that changed it would also spoil the ones after
        // it.
        EXPECT_EQ(testing::read_file(target), "old");
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pylo.exe"});
    }
}

TEST_F(DownloadTest, AwaitableFormAndACancelledDownloadLeaveNothingBehind) {
    auto rt = Runtime::create(2, 2).value();
    const std::string body = pattern_bytes(0, 1 << 20);
    server.on("GET", "/exe", TestReply::streamed(StreamedBody::of(body.size())));
    server.on("GET", "/stall", TestReply::streamed(StreamedBody::of(body.size()).stalling_after(100000)));
    auto s = spec("/exe");
    s.expected_sha256 = sha256_hex(body);
    auto r = block_on(*rt, download_verified(*client, s));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(testing::read_file(target), body);

    using namespace std::chrono_literals;
    // The stalled download aims at the file just written. Its temporary file must be gone by the
    // time the time-out's result arrives, as the folder is listed right after.
    auto stalled = block_on(*rt, with_timeout(download_verified(*client, spec("/stall")), 300ms,
                                              AppError::process("took too long")));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), AppError::process("took too long"));
    EXPECT_EQ(testing::read_file(target), body);
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pylo.exe"});
}

TEST_F(DownloadTest, AwaitableFormReplacesAFileALinkOrAPipeAndLetsTheOldFileGo) {
    auto rt = Runtime::create(2, 2).value();
    const std::string body = pattern_bytes(0, 200000);
    server.on("GET", "/exe", TestReply::streamed(StreamedBody::of(body.size())));
    const auto other = sandbox.path("other.bin");
    testing::write_file(other, "other");
    // The link itself must be replaced, not the file it points to, which the last check confirms.
    // Opening a named pipe that has no peer normally blocks, so a download that opened the old
    // target plainly would hang in the third case.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"regular file", [&] { testing::write_file(target, "old"); }},
        {"link to another file", [&] { std::filesystem::create_symlink(other, target); }},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }},
    };
    for (const auto& [name, make_old] : cases) {
        SCOPED_TRACE(name);
        // Clears the previous round's result, since create_symlink and mkfifo fail on an existing
        // path. In the first round there is nothing to remove, which is no error.
        std::filesystem::remove(target);
        make_old();
        auto s = spec("/exe");
        s.expected_sha256 = sha256_hex(body);
        auto r = block_on(*rt, download_verified(*client, s));
        ASSERT_TRUE(r.ok()) << r.error().display();
        // symlink_status does not follow links, so a link left in place would not pass as a
        // regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
        EXPECT_EQ(testing::read_file(target), body);
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"pylo.exe"});
        // The old file is let go on the blocking pool, shortly after the result.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (holds_replaced_file(target) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(holds_replaced_file(target));
    }
    EXPECT_EQ(testing::read_file(other), "other");
}

} // namespace
} // namespace pylo
