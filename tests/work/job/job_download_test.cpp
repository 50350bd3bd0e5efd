// Job input downloads against the local HTTPS server: limits, the job budget, retries with
// masked log lines, cancellation and the time-out of a response head.

#include "work/job/job_download.h"

#include "platform/http_message.h"
#include "platform/runtime.h"
#include "records/job_assignment.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "work/worker/worker_test_support.h" // eventually

#include <gtest/gtest.h>

#include <thread>

namespace pylo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both delays are below one second, which is why the retry lines in these tests read "in 0s". The
// head limit of ten minutes keeps a loaded machine from causing a time-out that a test did not ask
// for.
constexpr JobDownloadTimings kFast{.max_attempts = 4, .first_retry_delay = 20ms, .max_retry_delay = 150ms, .head_limit = 600000ms};

TEST(JobDownloadRules, DataUrls) {
    struct Case {
        std::string url;
        std::optional<std::string> bytes; // none: not a data URL
        std::string error;                // set: fails
    } cases[] = {
        {"data:text/plain;BASE64,YWJj", "abc", ""},
        {"  data:;base64,YWJj  ", "abc", ""},
        {"data:text/plain,abc", {}, "invalid input: data URL assets must be base64 encoded"},
        {"data:base64", {}, "invalid input: invalid data URL asset payload"},
        {"data:;base64,YWI", {}, "invalid input: invalid base64 data URL asset"},
        {"data:;base64,YWJ=", {}, "invalid input: invalid base64 data URL asset"},
        {"data:;base64,YW=j", {}, "invalid input: invalid base64 data URL asset"},
        {"data:;base64,YWI=", "ab", ""},
        {"DATA:;base64,YWJj", {}, ""},
        {"data", {}, ""},
    };
    for (const Case& c : cases) {
        auto decoded = decode_data_url_asset(c.url);
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.ok()) << c.url;
            EXPECT_EQ(decoded.error().display(), c.error);
        } else {
            ASSERT_TRUE(decoded.ok()) << c.url << ": " << decoded.error().display();
            // Compares optionals, so "not a data URL" cannot pass for an empty payload.
            EXPECT_EQ(*decoded, c.bytes) << c.url;
        }
    }
}

TEST(JobDownloadRules, BudgetAndRetryClasses) {
    TransferBudget budget{.used_bytes = 100, .limit_bytes = 1000};
    // The return value is the new total, 100 + 900 = 1000, and reaching the limit exactly is
    // allowed. The budget itself is not changed: the later check still counts from 100 and reports
    // 1001.
    EXPECT_EQ(*charge_transfer_budget(900, 900, budget), 1000u);
    // Both limits are broken here, 901 > 900 and 1001 > 1000, and the file limit is the one
    // reported, so it is checked first.
    EXPECT_EQ(charge_transfer_budget(901, 900, budget).error().display(),
              "invalid input: transfer exceeds file size limit (901 > 900 bytes)");
    EXPECT_EQ(charge_transfer_budget(901, 2000, budget).error().display(),
              "invalid input: transfer exceeds total job size limit (1001 > 1000 bytes)");
    // 100 + UINT64_MAX wraps round to 99, which would fit under the limit of 1000. The overflow
    // must therefore be caught before the sum is compared.
    EXPECT_EQ(charge_transfer_budget(UINT64_MAX, UINT64_MAX, budget).error().display(),
              "invalid input: transfer budget overflow");

    // HTTP errors as the client makes them: a status error and a transport failure carry
    // their codes.
    const auto status = [](std::uint16_t code) {
        // Only for codes that check_status refuses, since error() is read from the result without
        // a check.
        HttpResponse r;
        r.status = code;
        r.url = "https://x/";
        return check_status(r).error();
    };
    const auto transport = [](std::string text) {
        return AppError::http(std::move(text)).with_code(AppError::Code::Transport);
    };
    // The kind of an error does not settle the matter: an empty file and an exceeded size limit
    // are both invalid input, yet only the empty file is worth another attempt. Likewise 503 and
    // 429 may pass with time, while 404 is final.
    struct Class {
        AppError error;
        bool retry;
    } classes[] = {
        {AppError::process("download timed out"), true},
        {AppError::process("TLS handshake"), true},
        {render_cancelled_error(), false},
        {AppError::invalid_input("downloaded file is empty"), true},
        {AppError::invalid_input("transfer exceeds file size limit (2 > 1 bytes)"), false},
        {status(503), true},
        {status(429), true},
        {status(404), false},
        {transport("Failed to connect to 127.0.0.1 port 9: Connection refused"), true},
        {transport("Operation too slow. Less than 1 bytes/sec transferred the last 120 seconds"), true},
        {transport("Connection timed out after 30001 milliseconds"), true},
        {transport("transfer closed with 10 bytes remaining to read"), true},
        {AppError::http("redirect to http://x/ refused: only https redirects are followed"), false},
        {request_cancelled_error(), false},
        {AppError::io("failed to write x: No space left on device (os error 28)"), false},
    };
    for (const Class& c : classes) EXPECT_EQ(is_retryable_download_error(c.error), c.retry) << c.error.display();
}

TEST(JobDownloadRules, DecisionsReadTheCodeNotTheText) {
    using Code = AppError::Code;
    // The same failures worded otherwise keep their decisions; the old wording without the
    // code decides nothing.
    struct Case {
        // The two flags are independent. A cancelled HTTP request is neither retried nor taken for
        // a cancelled render, because is_render_cancelled wants the Cancelled code on a process
        // error.
        AppError error;
        bool retry;
        bool cancelled;
    } cases[] = {
        {AppError::http("the service said 503").with_code(Code::HttpStatus, 503), true, false},
        {AppError::http("HTTP status 404 Not Found for https://x/").with_code(Code::HttpStatus, 503), true, false},
        {AppError::http("HTTP status 503 Service Unavailable for https://x/").with_code(Code::HttpStatus, 404), false,
         false},
        {AppError::http("HTTP status 503 Service Unavailable for https://x/"), false, false},
        {AppError::http("peer went away").with_code(Code::Transport), true, false},
        {AppError::http("Connection timed out after 30001 milliseconds"), false, false},
        {AppError::http("request aborted").with_code(Code::Cancelled), false, false},
        {AppError::process("job stopped").with_code(Code::Cancelled), false, true},
        {AppError::process("Render cancelled"), false, false},
        // The code counts only with its kind.
        {AppError::io("Render cancelled").with_code(Code::Cancelled), false, false},
        {AppError::api("HTTP status 503").with_code(Code::HttpStatus, 503), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_retryable_download_error(c.error), c.retry) << c.error.debug();
        EXPECT_EQ(is_render_cancelled(c.error), c.cancelled) << c.error.debug();
    }
    // is_cancelled_error does accept the HTTP kind, but again by its code: the usual text without
    // the code is not enough.
    EXPECT_TRUE(is_cancelled_error(AppError::http("request aborted").with_code(Code::Cancelled)));
    EXPECT_FALSE(is_cancelled_error(AppError::http(std::string(kRequestCancelledText))));
}

// Runs downloads against a local server with a real app and runtime. One target, budget and cancel
// signal serve all fetches of a test, so used bytes and log lines add up from one fetch to the
// next. Members are destroyed in reverse order, which takes the runtime down before the app, the
// folder and the server that its tasks may use.
class JobDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ManagedStateOptions options;
        options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
        // Lets the client verify the local server's certificate, which no public authority has
        // signed.
        options.extra_ca_pem = server.ca_pem();
        app = std::make_unique<RecordingApp>(box, std::move(options));
        auto made = Runtime::create(2, 4);
        ASSERT_TRUE(made.ok());
        runtime = std::move(made).value();
        fs::create_directories(box.path("job"));
    }

    // Blocks the calling thread until the last attempt is over, so a test that cancels midway must
    // do so from a second thread.
    Result<std::uint64_t> fetch(std::string url, std::uint64_t limit, JobDownloadTimings timings = kFast) {
        return block_on(*runtime, download_job_input(*app, std::move(url), target, server.url("/api/v1"), limit,
                                                     budget, signal.second, timings));
    }

    // Searches the log from the start of the test, so a count covers every fetch made so far.
    // There is one line per repeated attempt, none for the first.
    std::vector<std::string> retry_lines() {
        std::vector<std::string> out;
        for (const std::string& l : app->log_messages())
            if (l.starts_with("Input download failed")) out.push_back(l);
        return out;
    }

    HttpsServer server;
    Sandbox box;
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<Runtime> runtime;
    fs::path target = box.path("job/replay.osr");
    TransferBudget budget;
    // The first half cancels and the second is watched by the download. A cancelled signal stays
    // so, and a test that goes on needs a new pair.
    std::pair<JobCancelSender, JobCancelReceiver> signal = make_job_cancel_signal();
};

TEST_F(JobDownloadTest, AFileOfExactlyTheLimitPassesAndTheBudgetGrows) {
    server.on("GET", "/api/v1/files/r.osr", TestReply::streamed(StreamedBody::of(4096)));
    // A path without a host is resolved against the API base, which is why the server answers
    // under /api/v1.
    Result<std::uint64_t> got = fetch("/files/r.osr", 4096);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(*got, 4096u);
    EXPECT_EQ(budget.used_bytes, 4096u);
    EXPECT_EQ(read_file(target), pattern_bytes(0, 4096));
    // The download carries no credentials, even when it goes to the API's own address.
    EXPECT_FALSE(server.last_request().header("Authorization").has_value());
}

TEST_F(JobDownloadTest, OversizedBodiesFailWithNoFileLeft) {
    // Announced: refused before the file is created. Streamed without a length: at the first
    // piece that crosses the limit.
    server.on("GET", "/stated", TestReply::streamed(StreamedBody::of(5000)));
    // Four pieces make 4000 bytes and still fit. The fifth makes 5000, so the message comes out
    // the same as for the announced length.
    server.on("GET", "/chunked", TestReply::streamed(StreamedBody::of(5000).chunked().pieces_of(1000)));
    for (const char* path : {"/stated", "/chunked"}) {
        Result<std::uint64_t> got = fetch(server.url(path), 4096);
        ASSERT_FALSE(got.ok()) << path;
        EXPECT_EQ(got.error().display(), "invalid input: transfer exceeds file size limit (5000 > 4096 bytes)")
            << path;
        EXPECT_FALSE(fs::exists(target)) << path;
    }
    // Bytes of a failed transfer are not charged, or failures would use up the job's budget.
    EXPECT_EQ(budget.used_bytes, 0u);
    EXPECT_TRUE(retry_lines().empty());

    // Leaves room for 100 bytes. The first piece of 1000 goes 900 over the total, hence 805307268
    // against 805306368, while the file limit of 1 MiB is far from reached.
    budget.used_bytes = kJobTransferLimitBytes - 100;
    Result<std::uint64_t> over = fetch(server.url("/chunked"), 1u << 20);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().display(), "invalid input: transfer exceeds total job size limit (805307268 > 805306368 bytes)");
    EXPECT_EQ(budget.used_bytes, kJobTransferLimitBytes - 100);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(JobDownloadTest, TransientFailuresAreRetriedWithMaskedLines) {
    // Queued replies are used up in order, one per request: three failures, then the success on
    // the fourth and last attempt.
    for (int i = 0; i < 3; ++i) server.enqueue(TestReply::text(503, "busy"));
    server.enqueue(TestReply::text(200, "replay bytes"));
    Result<std::uint64_t> got = fetch(server.url("/signed?token=s3cret&X-Amz-Signature=f00d"), 1024);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(read_file(target), "replay bytes");
    std::vector<std::string> lines = retry_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The whole query is cut down to an ellipsis, since a signed URL carries its secrets there.
    const std::string url = server.url("/signed") + "?\u2026";
    // The number is that of the attempt about to start, so three lines run from 2/4 to 4/4.
    EXPECT_EQ(lines[0], "Input download failed; retrying 2/4 in 0s: HTTP error: HTTP status 503 Service Unavailable for " + url);
    EXPECT_TRUE(lines[1].starts_with("Input download failed; retrying 3/4 in 0s: "));
    EXPECT_TRUE(lines[2].starts_with("Input download failed; retrying 4/4 in 0s: "));
    // Goes through the complete log and not just the retry lines, as the secrets may not show up
    // anywhere.
    for (const std::string& l : app->log_messages()) {
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
        EXPECT_EQ(l.find("f00d"), std::string::npos) << l;
    }
}

TEST_F(JobDownloadTest, FinalFailuresAreNotRetried) {
    server.on("GET", "/missing", TestReply::text(404, "no"));
    Result<std::uint64_t> got = fetch(server.url("/missing"), 1024);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().display().starts_with("HTTP error: HTTP status 404 Not Found")) << got.error().display();
    EXPECT_TRUE(retry_lines().empty());
    // The server's own count confirms it: an absent log line alone would not rule out a silent
    // second request.
    EXPECT_EQ(server.request_count(), 1u);

    // An empty body is retried, and the fourth attempt's error is returned.
    server.on("GET", "/empty", TestReply::text(200, ""));
    Result<std::uint64_t> empty = fetch(server.url("/empty"), 1024);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "invalid input: downloaded file is empty");
    EXPECT_EQ(retry_lines().size(), 3u);
    EXPECT_FALSE(fs::exists(target));

    Result<std::uint64_t> http = fetch("http://example.test/x", 1024);
    ASSERT_FALSE(http.ok());
    // Plain HTTP is turned down as bad input. A failed connection would have carried the HTTP kind
    // instead.
    EXPECT_EQ(http.error().kind(), AppError::Kind::InvalidInput);
}

TEST_F(JobDownloadTest, CancelMidBodyAndMidWait) {
    // 1 MiB in 256 pieces, 20 ms apart, takes about five seconds, so a cancel after 150 ms falls
    // in the middle of the body.
    server.on("GET", "/slow", TestReply::streamed(StreamedBody::of(1 << 20).pieces_of(4096).paced(20ms)));
    std::thread canceller([this] {
        // Without this wait the cancel could come before the request and miss the case under test.
        server.wait_for_requests(1, 30s);
        std::this_thread::sleep_for(150ms);
        signal.first.cancel();
    });
    Result<std::uint64_t> got = fetch(server.url("/slow"), 1 << 21);
    // Joined before the first assertion that can return, because destroying a thread that is still
    // joinable ends the process.
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "process error: Render cancelled");
    std::this_thread::sleep_for(200ms); // the aborted transfer lets go of its file
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(budget.used_bytes, 0u);

    // During the wait between two attempts: no further attempt and no further line.
    signal = make_job_cancel_signal();
    server.on("GET", "/busy", TestReply::text(503, "busy"));
    std::thread later([this] {
        // The first attempt's failure is logged as the wait for the next one begins.
        (void)eventually([this] { return !retry_lines().empty(); }, 60s);
        signal.first.cancel();
    });
    // The request for /slow is already counted, so the check below compares against this number.
    const std::size_t before = server.request_count();
    // With a wait of a minute between attempts, the cancel arrives while the download is waiting
    // and has to cut that wait short.
    Result<std::uint64_t> waited = fetch(server.url("/busy"), 1024,
                                         JobDownloadTimings{.first_retry_delay = 60000ms, .max_retry_delay = 60000ms});
    later.join();
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().display(), "process error: Render cancelled");
    EXPECT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(retry_lines().size(), 1u);
}

TEST_F(JobDownloadTest, ASlowResponseHeadTimesOutAndIsRetried) {
    // The limit leaves room for a loaded machine to answer the second request in time; the first
    // answer comes far beyond it (the server's stop ends its wait).
    server.enqueue(TestReply::text(200, "late").with_delay(60000ms));
    server.enqueue(TestReply::text(200, "on time"));
    // The first answer would take 60 s, so the 5 s limit on the response head ends that attempt.
    // The number of attempts is left at its default, which the log line shows as 4.
    Result<std::uint64_t> got = fetch(server.url("/late"), 1024,
                                      JobDownloadTimings{.first_retry_delay = 10ms, .head_limit = 5000ms});
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(read_file(target), "on time");
    std::vector<std::string> lines = retry_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Input download failed; retrying 2/4 in 0s: process error: download timed out");
}

TEST_F(JobDownloadTest, DataUrlsAndIntroImages) {
    // An inline file takes the same path as a download: its three decoded bytes are written to the
    // target and charged to the budget.
    Result<std::uint64_t> inline_file = fetch("data:;base64,YWJj", 1024);
    ASSERT_TRUE(inline_file.ok());
    EXPECT_EQ(read_file(target), "abc");
    EXPECT_EQ(budget.used_bytes, 3u);
    EXPECT_EQ(fetch("data:;base64,", 1024).error().display(), "invalid input: downloaded file is empty");

    JobAssignment job;
    job.id = "job-7";
    server.on("GET", "/avatar.png", TestReply::text(200, "png"));
    // Captures by reference, which holds because block_on returns only when the download is done.
    auto intro = [&](std::optional<std::string> url) {
        return block_on(*runtime, download_intro_asset(*app, job, std::move(url), box.path("job/intro-avatar.png"),
                                                       server.url("/api/v1"), budget, signal.second, kFast));
    };
    EXPECT_EQ(*intro(std::nullopt), std::nullopt);
    EXPECT_EQ(*intro("  "), std::nullopt);
    // The result is the bare file name, not the path that was passed in.
    EXPECT_EQ(*intro(server.url("/avatar.png")), std::optional<std::string>("intro-avatar.png"));
    server.on("GET", "/gone.png", TestReply::text(404, "no"));
    // An intro image is optional: a 404 gives no value and a log line, and the job can go on
    // without it.
    EXPECT_EQ(*intro(server.url("/gone.png")), std::nullopt);
    std::vector<std::string> log = app->log_messages();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("Intro asset download skipped for job job-7: HTTP error: HTTP status 404"));
    // Cancelled before the call. Unlike the 404 above, this must come back as an error, or a
    // cancelled job would carry on without its image.
    signal.first.cancel();
    server.on("GET", "/slow.png", TestReply::streamed(StreamedBody::of(1 << 20).pieces_of(1024).paced(20ms)));
    Result<std::optional<std::string>> cancelled = intro(server.url("/slow.png"));
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().display(), "process error: Render cancelled");
}

} // namespace
} // namespace pylo::testing
