/*
 * Feeds prepared lines to the readers of the renderer's output, with no process involved.
 * lines_of() plays the pipe, and the fixture's client receives the progress that the standard
 * output reader reports.
 */
#include "work/benchmark/benchmark_readers.h"

#include "work/benchmark/benchmark_fixture.h"

#include <deque>

namespace pylo {
namespace {

OutputLineSource lines_of(std::vector<std::string> lines) {
    auto queue = std::make_shared<std::deque<std::string>>(lines.begin(), lines.end());
    // Copies of the returned function share one queue and so one position; an empty queue reads as
    // the end of the stream. The coroutine reaches the queue through the closure, which must
    // outlive the awaitable.
    return [queue]() -> boost::asio::awaitable<std::optional<std::string>> {
        if (queue->empty()) co_return std::nullopt;
        std::string line = std::move(queue->front());
        queue->pop_front();
        co_return line;
    };
}

TEST(BenchmarkReaders, ReadsTheGpuLine) {
    struct Case {
        std::string_view line;
        std::optional<std::string> name;
    };
    // The prefix is accepted in all upper or all lower case, but not mixed. A value that mentions
    // FPS is a frame rate and no card name, and a blank value counts as none.
    const Case cases[] = {
        {"GPU: NVIDIA GeForce RTX 3060", "NVIDIA GeForce RTX 3060"},
        {"  gpu:   Radeon \t", "Radeon"},
        {"GPU:Intel Arc", "Intel Arc"},
        {"Gpu: X", std::nullopt},
        {"GPU: 60 FPS", std::nullopt},
        {"GPU: renderer at 60fps", std::nullopt},
        {"GPU:   ", std::nullopt},
        {"GPU", std::nullopt},
        {"The GPU: X", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_gpu_line(c.line), c.name) << "'" << c.line << "'";
}

class BenchmarkReaderTest : public testing::bench::BenchmarkTest {};

TEST_F(BenchmarkReaderTest, TurnsPercentagesIntoProgressAndKeepsTheLastGpu) {
    auto gpu = run(read_benchmark_stdout(
        *app, lines_of({"starting", "GPU: First Card", "0%", "12.5%", "12.5%", "50% GPU: not a gpu line",
                        "gpu: Second Card", "13.5%", "100%"})));
    EXPECT_EQ(gpu, "Second Card");
    // Whole percents only, each above the last: the repeated 12.5% and the 13.5% after 50% give
    // nothing new.
    EXPECT_TRUE(progress_shown({
        {"render", 35.0, "Rendering 0%"},
        {"render", 35.0 + 0.55 * 12, "Rendering 12%"},
        {"render", 62.5, "Rendering 50%"},
        {"render", 90.0, "Rendering 100%"},
    }));

    EXPECT_EQ(run(read_benchmark_stdout(*app, lines_of({"no card here"}))), "Unknown");
}

TEST_F(BenchmarkReaderTest, KeepsTheLast8192BytesOfStandardError) {
    EXPECT_EQ(run(read_benchmark_stderr(lines_of({}))), "");
    // 99 lines of 99 bytes plus a newline, then 9 bytes, make 9909 bytes, enough to force the cut.
    // The tail must lose its beginning and keep the last line.
    std::vector<std::string> lines(100, std::string(99, 'e'));
    lines.back() = "last line";
    std::string tail = run(read_benchmark_stderr(lines_of(lines)));
    EXPECT_EQ(tail.size(), 8192u);
    EXPECT_TRUE(tail.ends_with("\nlast line"));
}

TEST(BenchmarkReaders, RefusesAMissingPipe) {
    // An int takes the place of the pipe, since the check concerns just whether the pointer is
    // null.
    std::unique_ptr<int> none;
    auto out = missing_renderer_stdout(std::move(none));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "process error: missing renderer stdout");
    auto err = missing_renderer_stderr(std::make_unique<int>(1));
    EXPECT_TRUE(err.ok());
}

} // namespace
} // namespace pylo
