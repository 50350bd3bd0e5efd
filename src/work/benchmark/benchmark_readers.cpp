/*
 * Turns the renderer's output lines into a card name, progress records and a bounded error tail.
 * Each reader pulls from its line source until that yields none; a line of standard output is
 * tried both as a card name and as a percentage.
 */
#include "work/benchmark/benchmark_readers.h"

#include "records/text.h"
#include "work/renderer_output.h"

#include <cmath>

namespace pylo {

std::optional<std::string> parse_gpu_line(std::string_view line) {
    std::string_view t = text::trim(line);
    if (t.size() < 4 || (!text::starts_with(t, "GPU:") && !text::starts_with(t, "gpu:"))) return std::nullopt;
    std::string_view rest = text::trim(t.substr(4));
    if (rest.empty()) return std::nullopt;
    if (text::to_lower_ascii(rest).find("fps") != std::string::npos) return std::nullopt;
    return std::string(rest);
}

void set_render_progress(BenchmarkServices services, double p) {
    // Maps the render's 0 to 100 onto 35 to 90 of the whole run: 50 gives 35 + 27.5 = 62.5.
    services.set_progress(
        BenchmarkProgress{"render", 35.0 + 0.55 * p, fmt::format("Rendering {:.0f}%", std::nearbyint(p))});
}

boost::asio::awaitable<std::string> read_benchmark_stdout(BenchmarkServices services,
                                                          OutputLineSource lines) {
    std::string gpu(kUnknownGpu);
    std::optional<double> reported; // the whole percent set last
    for (;;) {
        std::optional<std::string> line = co_await lines();
        if (!line) break;
        if (auto name = parse_gpu_line(*line)) gpu = std::move(*name);
        if (auto p = parse_progress_percent(*line)) {
            const double whole = std::nearbyint(*p);
            // The first percentage passes, even 0. After 41.2 has set 41, 41.4 is skipped and 41.6
            // sets 42; a fall back is skipped too.
            if (reported && !(whole > *reported)) continue;
            reported = whole;
            set_render_progress(services, whole);
        }
    }
    co_return gpu;
}

boost::asio::awaitable<std::string> read_benchmark_stderr(OutputLineSource lines) {
    std::string tail;
    for (;;) {
        std::optional<std::string> line = co_await lines();
        if (!line) break;
        append_bounded_tail(tail, *line, kBenchmarkStderrTailBytes);
    }
    co_return tail;
}

} // namespace pylo
