// The JSON layer's parser beside Python's `json.loads` on the same document: a beatmap cache file
// of about 10 MB as the program writes it (pretty-printed, 15 members an entry), parsed from
// memory by both. Python gets the document as a str, read and decoded before the timing; each
// side's time leaves out freeing the result.

#include "paired.h"

#include "osu/beatmap_cache.h"
#include "records/json.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kTargetBytes = 10u << 20;

// Fills a cache map and runs it through the program's own serializer, so the layout parsed here
// follows what the program writes.
std::string make_document() {
    pylo::BeatmapCacheMap cache;
    // A fixed instant, not the current time, keeps the document the same from run to run.
    const auto verified = std::chrono::system_clock::time_point(std::chrono::seconds(1797355303)) +
                          std::chrono::milliseconds(250);
    // Estimated size, raised by 520 per entry, since the real size is known after serializing. The
    // loop stops after 20,165 entries (20,165 * 520 = 10,485,800, the first multiple to reach
    // 10,485,760).
    std::size_t approx = 0;
    for (std::uint64_t i = 0; approx < kTargetBytes; ++i) {
        pylo::BeatmapInfo info;
        // Multiplying by an odd constant modulo 2^64 keeps the keys distinct while scattering
        // their order. The product fills the low 16 hex digits and the upper 16 stay zero.
        info.md5 = fmt::format("{:032x}", i * 0x9E3779B97F4A7C15ull);
        // Five consecutive entries share a set: i = 7 gives set 100001, Artist 7, Title 1, Hard 2.
        // The backslashes, like the quotes in the title below, have to be escaped in JSON.
        info.osu_path =
            fmt::format("C:\\Users\\player\\AppData\\Local\\osu!\\Songs\\{} Artist {} - Title {}\\"
                        "Artist {} - Title {} (Mapper) [Hard {}].osu",
                        100000 + i / 5, i % 97, i / 5, i % 97, i / 5, i % 5);
        info.artist = fmt::format("Artist {}", i % 97);
        info.title = fmt::format("Title \"{}\" (TV Size)", i / 5);
        info.version = fmt::format("[{}K] Hard {}", 4 + i % 4, i % 5);
        info.beatmap_id = static_cast<std::int64_t>(1000000 + i);
        info.beatmap_set_id = static_cast<std::int64_t>(100000 + i / 5);
        info.hp = 7.5 + static_cast<double>(i % 3) * 0.5;
        info.cs = static_cast<double>(4 + i % 4);
        info.od = 8.0 + static_cast<double>(i % 7) / 10.0;
        info.bpm = 120.0 + static_cast<double>(i % 90) / 3.0;
        info.key_count = static_cast<std::uint8_t>(4 + i % 4);
        info.long_note_count = static_cast<std::uint32_t>(i % 500);
        info.normal_note_count = static_cast<std::uint32_t>(500 + i % 3000);
        // The product is taken before the remainder, so durations run from 60,000 to 299,999 ms; i
        // = 20,000 gives 260,000 % 240,000 + 60,000 = 80,000.
        info.duration_ms = static_cast<std::uint32_t>(60000 + i * 13 % 240000);
        pylo::insert_cached_beatmap(cache, info, verified);
        approx += 520;
    }
    return pylo::serialize_beatmap_cache(cache);
}

// Each line on stdin asks for one parse and gets one line of seconds back. Without `del value`,
// rebinding the name in the next round would free the old result inside the timed span. The flush
// is needed because Python buffers output to a pipe, and the answer would not reach the waiting
// caller.
constexpr const char* kPythonPeer = R"(import json, sys, time
doc = open(sys.argv[1], encoding="utf-8").read()
for _ in sys.stdin:
    start = time.perf_counter()
    value = json.loads(doc)
    stop = time.perf_counter()
    del value
    print(f"{stop - start:.9f}", flush=True)
)";

// What both sides need during the run. The destructor ends the child before removing the file it
// was given, and skips the removal if setup never got as far as naming a file.
struct Shared {
    std::string document;
    stdfs::path file;
    std::unique_ptr<pylo_bench::LineChild> python;
    ~Shared() {
        python.reset();
        std::error_code ec;
        if (!file.empty()) stdfs::remove(file, ec);
    }
};
std::unique_ptr<Shared> g;

// The clock stops before the result is checked, and the value is destroyed at the end of the loop
// body, after the measured span.
void ours(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pylo::Result<pylo::json::Value> value = pylo::json::parse(g->document);
        const auto stop = std::chrono::steady_clock::now();
        if (!value.ok() || !value->is_object()) {
            state.SkipWithError("the document did not parse");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->document.size()));
}

// The child times itself, so the round trip through the pipe is not counted. A reply that is not a
// number makes std::stod throw, which ends the run with an error like a failed request does.
void peer(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = 0.0;
        try {
            seconds = std::stod(g->python->ask("go"));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->document.size()));
}

} // namespace

int main(int argc, char** argv) {
    pylo_bench::PairedBenchmark spec;
    spec.label = "JSON parse of a 10 MB beatmap cache";
    spec.peer_name = "Python json.loads";
    spec.kind = pylo_bench::RatioKind::OurSpeedOverPeerSpeed;
    spec.target = ">= 3x";
    // Order matters here: the script opens the file as soon as it starts, so the file must be
    // written first. The temporary stream closes at the end of its statement, which flushes the
    // text to disk before the child is launched.
    spec.prepare = [] {
        g = std::make_unique<Shared>();
        g->document = make_document();
        g->file = stdfs::temp_directory_path() / fmt::format("pylo-bench-json-{}.json", ::getpid());
        std::ofstream(g->file, std::ios::binary) << g->document;
        g->python = std::make_unique<pylo_bench::LineChild>(
            std::vector<std::string>{"python3", "-c", kPythonPeer, g->file.string()});
        g->python->ask("go"); // warm up and check the peer works
        auto warm = pylo::json::parse(g->document);
        if (!warm.ok()) throw std::runtime_error(warm.error().display());
        std::cout << fmt::format("document: {:.1f} MB\n", static_cast<double>(g->document.size()) / 1e6);
    };
    spec.ours = ours;
    spec.peer = peer;
    const int rc = pylo_bench::run_paired(argc, argv, spec, "JsonParse");
    // Releases the child and the temporary file before main returns, instead of leaving it to the
    // destruction of globals.
    g.reset();
    return rc;
}
