// Parse and write speed of the JSON layer on a document shaped like the beatmap cache: one
// object of about 10 MB, keyed by MD5, of small records with strings and numbers.

#include "records/json.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

namespace {

// Appends whole records until the text reaches target_bytes. The size is tested before each
// record, so the result passes the target by less than one record plus the closing brace; a target
// of 0 gives "{}".
std::string make_document(std::size_t target_bytes) {
    std::string out = "{";
    for (std::size_t i = 0; out.size() < target_bytes; ++i) {
        if (i) out += ",";
        // The multiplier is odd, so keys do not repeat and arrive scattered instead of counting
        // up: i = 1 gives 9e3779b1 after 24 zeros. The title holds escaped quotes, which makes the
        // parser handle escapes too.
        out += fmt::format(
            R"("{:032x}":{{"osuPath":"/home/player/.local/share/osu!/Songs/{} Artist - Title/Artist - Title (Mapper) [Hard {}].osu",)"
            R"("beatmapId":{},"beatmapSetId":{},"artist":"Artist {}","title":"Title \"{}\"","version":"Hard {}",)"
            R"("keyCount":{},"noteCount":{},"holdCount":{},"bpm":{}.5,"hp":8.0,"cs":{}.0,"od":{}.25,)"
            R"("durationMs":{},"lastVerifiedAt":"2026-12-15T19:21:43+00:00"}})",
            i * 2654435761u, i, i % 7, 1000000 + i, 500000 + i / 4, i, i, i % 7, 4 + i % 4, 500 + i % 3000, i % 200,
            120 + i % 90, 4 + i % 4, 7 + i % 3, 60000 + i * 13);
    }
    out += "}";
    return out;
}

const std::string& document() {
    static const std::string doc = make_document(10u << 20);
    return doc;
}

// Each parsed value is destroyed at the end of the loop body, so the time includes freeing the
// tree. Building the document happens before the loop and is not timed.
void BM_JsonParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = pylo::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonWritePretty(benchmark::State& state) {
    auto v = pylo::json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = pylo::json::to_pretty(v.value());
        // Throughput is counted in bytes written, not in the size of the parsed document, because
        // pretty-printing changes the length.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWritePretty)->Unit(benchmark::kMillisecond);

// Speed is relative to the compact output's own size, so compare this writer with the pretty one
// by time per iteration, not by bytes per second.
void BM_JsonWriteCompact(benchmark::State& state) {
    auto v = pylo::json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = pylo::json::to_compact(v.value());
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriteCompact)->Unit(benchmark::kMillisecond);

} // namespace
