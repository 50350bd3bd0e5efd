// Time from a replay file's close in Data/r to its submission request arriving at a local HTTPS
// service, through the real watcher (file notifications, stabilisation, lookup with a warm cache,
// packing, upload). The floor is one stabilisation interval (450 ms); the benchmark reports the
// mean latency and its excess over the floor.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "osu/osu_files.h"
#include "platform/runtime.h"
#include "state/config_store.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "support/https_server.h"
#include "support/recording_app.h"
#include "support/sandbox.h"
#include "watch/watcher_start.h"
#include "watch/watcher_stop.h"

namespace {

namespace stdfs = std::filesystem;
using namespace pylo;
using namespace pylo::testing;
using Clock = std::chrono::steady_clock;

// The two paths are built by joining adjacent string literals, so PYLO_FIXTURES_DIR has to expand
// to a quoted literal.
const char* const kMap = PYLO_FIXTURES_DIR "/osu/maps/mania/pi_4k.osu";
const char* const kReplay = PYLO_FIXTURES_DIR "/osu/replays/mania/pi__lxLucasxl.osr";
constexpr const char* kMd5 = "570c730970513ca195c38f89e21d893f";

// Makes a three-part token whose middle part is encoded afresh on each call, because its expiry is
// the current time plus 3600 s; the first and last parts are fixed text.
std::string jwt_valid_for_an_hour() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string payload = R"({"sub":"u","exp":)" + std::to_string(now + 3600) + "}";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : payload) {
        // Bits queue up in `value` and leave six at a time from the top. For '{' (0x7B) the top
        // six bits give 30, 'e'; the two left over join '"' (0x22) to give 50, 'y'. Old bits are
        // never cleared: the mask drops them and unsigned shifts may overflow harmlessly.
        value = (value << 8) | c;
        for (bits += 8; bits >= 6; bits -= 6)
            out.push_back(kAlphabet[(value >> (bits - 6)) & 63]);
    }
    // Two or four bits can remain; they are padded with zeros on the right, and no '=' follows, as
    // base64url in a JWT requires.
    if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 63]);
    return "eyJhbGciOiJIUzI1NiJ9." + out + ".c2ln";
}

void BM_ReplayCloseToSubmission(benchmark::State& state) {
    Sandbox box;
    HttpsServer server;
    std::mutex mutex;
    std::condition_variable arrived_cv;
    std::size_t arrivals = 0;
    Clock::time_point arrived_at;
    server.on("GET", "/api/v1/users/me",
              TestReply::json(200, R"({"data":{"id":"u-1","username":"Alice","role":"USER"}})"));
    // The time is taken on entry, before the reply is built, so answering costs the measurement
    // nothing. The count and the time change under one lock, so a waiter sees them together.
    server.on("POST", "/api/v1/client/local-replay", [&](const RecordedRequest&) {
        {
            std::lock_guard lock(mutex);
            arrived_at = Clock::now();
            ++arrivals;
        }
        arrived_cv.notify_all();
        return TestReply::json(201, R"({"jobId":"job"})");
    });
    ManagedStateOptions options;
    options.endpoints = ServiceEndpoints{server.origin(), server.url("/api/v1")};
    options.extra_ca_pem = server.ca_pem();
    RecordingApp app(box, std::move(options));
    auto runtime = Runtime::create(2, 4).value();

    const stdfs::path root = box.path("osu!");
    const stdfs::path set = root / "Songs" / "1 Jinjin - pi";
    stdfs::create_directories(root / "Data" / "r");
    stdfs::create_directories(set);
    stdfs::copy_file(kMap, set / "pi.osu");
    write_file(set / "audio.mp3", std::string(2'000'000, 'a'));
    // The entry's file and folder names must match the copy made above under Songs.
    write_file(root / "osu!.db",
               build_osu_db(20210130, {DbEntrySpec{kMd5, "pi.osu", "1 Jinjin - pi"}}).data());
    (void)write_secret(app.state(), SecretKind::ApiToken, jwt_valid_for_an_hour());
    (void)modify_config(app.state(), [&](AppConfig& c) {
        c.user_id = "u-1";
        c.username = "Alice";
        c.user_role = "USER";
        c.auto_renderer.osu_stable_path_override = root.string();
        return ok();
    });
    const Status started = block_on(*runtime, start_auto_renderer_watcher(app));
    if (!started.ok()) {
        state.SkipWithError(started.error().display().c_str());
        return;
    }
    const std::string replay_bytes = read_file(kReplay);

    // One replay delivered: its latency, or none when it never arrived.
    int n = 0;
    // Each call writes the same bytes under a new name: replay-0.osr for the warm-up, then
    // replay-1.osr onwards.
    auto deliver = [&]() -> std::optional<Clock::duration> {
        const stdfs::path target = root / "Data" / "r" / ("replay-" + std::to_string(n++) + ".osr");
        std::unique_lock lock(mutex);
        // Counted before the write, so a request that arrives before the wait begins still
        // satisfies it. The lock is dropped while writing so that the handler can take it.
        const std::size_t before = arrivals;
        lock.unlock();
        write_file(target, replay_bytes); // returns once the file is closed
        const Clock::time_point closed = Clock::now();
        lock.lock();
        if (!arrived_cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrivals > before; }))
            return std::nullopt;
        // The wait returns with the lock held, which makes this read of `arrived_at` safe from the
        // handler.
        return arrived_at - closed;
    };

    if (!deliver()) { // warms the cache and the connection
        state.SkipWithError("the warm-up replay was never submitted");
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        auto latency = deliver();
        if (!latency) {
            state.SkipWithError("a replay was never submitted");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(*latency).count();
        total_ms += ms;
        // Manual time is in seconds: 600 ms is passed as 0.6, and would show as an excess of 150.
        state.SetIterationTime(ms / 1000.0);
    }
    // Guards the division when no iteration was completed.
    if (state.iterations() > 0) {
        const double mean = total_ms / static_cast<double>(state.iterations());
        state.counters["mean_ms"] = mean;
        state.counters["excess_over_450ms"] = mean - 450.0;
    }
    (void)stop_auto_renderer_watcher(app);
    runtime->stop();
    runtime->join();
}
// Manual time keeps the writing of the replay out of the result. The fixed count makes six timed
// deliveries after one warm-up.
BENCHMARK(BM_ReplayCloseToSubmission)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace
