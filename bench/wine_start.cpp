// What running a Windows program through Wine costs per start, once the prefix exists: the
// Windows stand-in (as FFmpeg, "-version") started through our Wine host the way a job starts the
// renderer (hold, start, wait until it has ended), against a native program doing the same
// (Debian's ffmpeg -version). The release after each run ends Wine's server, so every start
// starts it again; the release itself (Wine ending its services, about 0.75 s, after the work)
// is not timed. The target: Wine adds under a second per start.

#include "paired.h"

#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/windows_programs.h"
#include "support/wine_support.h"

#include <chrono>
#include <memory>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

struct Fixture {
    std::unique_ptr<pylo::Runtime> runtime;
    std::unique_ptr<pylo::platform::WineHost> host;
    std::optional<pylo::platform::WineCommands> wine;
    std::optional<pylo::testing::WinePrefixTurn> turn;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::optional<pylo::platform::WineHost::Hold> g_hold; // the last run's, released untimed

boost::asio::awaitable<bool> start_through_wine() {
    Fixture& f = fixture();
    pylo::platform::WineHost::Hold hold = co_await f.host->hold(*f.wine);
    pylo::platform::ProcessSpec spec;
    spec.program = pylo::testing::wine_stand_in("stand_in_ffmpeg.exe");
    spec.args = {"-version"};
    f.host->wrap(spec, *f.wine, {});
    pylo::platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = co_await pylo::platform::run_process(std::move(spec), std::move(options));
    g_hold.emplace(std::move(hold));
    co_return run.ok() && run->status.success();
}

boost::asio::awaitable<void> release_last() {
    if (g_hold) co_await fixture().host->release(std::move(*g_hold));
    g_hold.reset();
}

boost::asio::awaitable<bool> start_natively() {
    pylo::platform::ProcessSpec spec;
    spec.program = *pylo::platform::find_program_on_path("ffmpeg");
    spec.args = {"-version"};
    pylo::platform::RunOptions options;
    options.time_limit = std::chrono::seconds(60);
    auto run = co_await pylo::platform::run_process(std::move(spec), std::move(options));
    co_return run.ok() && run->status.success();
}

void timed(benchmark::State& state, boost::asio::awaitable<bool> (*start)()) {
    for (auto _ : state) {
        const auto begun = Clock::now();
        const bool ok = pylo::block_on(*fixture().runtime, start());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
        pylo::block_on(*fixture().runtime, release_last());
        if (!ok) state.SkipWithError("the program did not start and end cleanly");
    }
}

} // namespace

int main(int argc, char** argv) {
    pylo_bench::PairedBenchmark spec;
    spec.label = "Start through Wine (stand-in, prefix ready)";
    spec.peer_name = "native ffmpeg -version";
    spec.kind = pylo_bench::RatioKind::OurTimeOverPeerTime;
    spec.target = "Wine adds under 1 s per start";
    spec.prepare = [] {
        const std::string missing = pylo::testing::wine_missing();
        if (!missing.empty()) throw std::runtime_error(missing);
        if (!pylo::platform::find_program_on_path("ffmpeg")) throw std::runtime_error("ffmpeg is not on PATH");
        Fixture& f = fixture();
        auto rt = pylo::Runtime::create(2, 2);
        if (!rt.ok()) throw std::runtime_error(rt.error().display());
        f.runtime = std::move(rt).value();
        f.wine = pylo::platform::find_wine();
        f.turn.emplace();
        f.host = std::make_unique<pylo::platform::WineHost>(pylo::testing::shared_wine_prefix());
        pylo::Status ready = pylo::block_on(*f.runtime, f.host->ensure_prefix(*f.wine, {}));
        if (!ready.ok()) throw std::runtime_error(ready.error().display());
    };
    spec.ours = [](benchmark::State& state) { timed(state, &start_through_wine); };
    spec.peer = [](benchmark::State& state) { timed(state, &start_natively); };
    return pylo_bench::run_paired(argc, argv, spec, "WineStart");
}
