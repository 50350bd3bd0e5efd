#pragma once
// The test render's two output readers: standard output gives the render progress and the
// graphics card's name, standard error its last 8192 bytes for the error message. Both streams
// are read to their end at the same time so that neither pipe fills up and blocks the renderer.

#include "base/error.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::size_t kBenchmarkStderrTailBytes = 8192;
inline constexpr std::string_view kUnknownGpu = "Unknown";

// The next line of one output stream (already valid UTF-8, without its line end), or none at
// its end. The child-process runner's line reader supplies it.
using OutputLineSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// The card named by "GPU: {name}" or "gpu: {name}" (trimmed, at least one character); none for
// other lines, another letter case of the prefix, or a frame-rate line (its rest holds "fps" in
// any case).
std::optional<std::string> parse_gpu_line(std::string_view line);

// The progress record of a renderer percentage: render / 35 + 0.55 x p / "Rendering {p:.0}%"
// (a tie rounds to the even neighbour).
void set_render_progress(BenchmarkServices services, double renderer_percent);

// Reads to the end; the last GPU line names the card. Gives "Unknown" when none did. A line's
// percentage sets the progress only when its whole percent (rounded as the record's text is)
// rises above the last one set, then as that whole percent: each progress record sends a
// snapshot to the page, so a renderer that writes hundredths sends at most one per percent.
// Never fails.
boost::asio::awaitable<std::string> read_benchmark_stdout(BenchmarkServices services, OutputLineSource lines);

// Reads to the end and gives the last kBenchmarkStderrTailBytes of the lines, joined by line
// feeds. Never fails.
boost::asio::awaitable<std::string> read_benchmark_stderr(OutputLineSource lines);

// The started renderer's pipe, or the process error "missing renderer stdout" / "missing
// renderer stderr" when it was not piped.
template <typename Pipe> Result<Pipe> missing_renderer_stdout(Pipe pipe) {
    if (!pipe) return AppError::process("missing renderer stdout");
    return pipe;
}
template <typename Pipe> Result<Pipe> missing_renderer_stderr(Pipe pipe) {
    if (!pipe) return AppError::process("missing renderer stderr");
    return pipe;
}

} // namespace pylo
