#pragma once
// Side-by-side benchmarks: one piece of our work and a peer program doing the same work, measured
// in one run. The two take turns round by round so that both see the same machine load (the
// machine may be shared), and the ratio of the two medians is the last line printed.
//
// Each side times its own iterations (manual time), so that start-up work of a peer process or
// freeing our result can be left out where that is fair. `--rounds=N` (default 7) sets the
// number of rounds; every other flag goes to Google Benchmark (`--benchmark_min_time=0.05` gives
// one or two iterations per round).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pylo_bench {

// How the ratio is stated: as a quotient of times (lower is better for us), or of speeds.
enum class RatioKind { OurTimeOverPeerTime, OurSpeedOverPeerSpeed };

struct PairedBenchmark {
    std::string label;     // what is measured, for the summary line
    std::string peer_name; // the peer, for the summary line
    RatioKind kind = RatioKind::OurTimeOverPeerTime;
    std::string target; // e.g. "<= 1.0x"
    // Run once before the rounds (generate input, start a peer process); may throw.
    std::function<void()> prepare;
    // One iteration each; every call must end with state.SetIterationTime(seconds).
    std::function<void(benchmark::State&)> ours;
    std::function<void(benchmark::State&)> peer;
    // Optional: a line printed after the medians (in seconds) and before the ratio.
    std::function<std::string(double ours, double peer)> note;
    // Iterations of each side in a round; 0 lets Google Benchmark decide (by the min time).
    int iterations = 0;
};

namespace detail {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Prints as the console reporter does and keeps each round's time per iteration, in seconds.
class CollectingReporter : public benchmark::ConsoleReporter {
  public:
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    std::vector<double> ours, peer;
    bool failed = false;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.error_occurred) {
                failed = true;
                continue;
            }
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.benchmark_name();
            if (name.find("/ours/") != std::string::npos)
                ours.push_back(seconds);
            else if (name.find("/peer/") != std::string::npos)
                peer.push_back(seconds);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline std::string seconds_text(double s) {
    return s >= 1.0 ? fmt::format("{:.3f} s", s) : fmt::format("{:.1f} ms", s * 1e3);
}

} // namespace detail

// Runs the rounds and prints the summary; returns the process exit code (non-zero when a round
// failed or no ratio could be formed).
inline int run_paired(int argc, char** argv, const PairedBenchmark& spec, const std::string& short_name) {
    int rounds = 7;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a.starts_with("--rounds=")) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
            continue;
        }
        args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    try {
        if (spec.prepare) spec.prepare();
    } catch (const std::exception& e) {
        std::cerr << "cannot prepare " << short_name << ": " << e.what() << "\n";
        return 1;
    }
    for (int r = 1; r <= rounds; ++r) {
        // Even rounds put the peer first, so that neither side always runs on a warmer machine.
        auto add = [&](const char* side, const std::function<void(benchmark::State&)>& fn) {
            const std::string name = fmt::format("{}/{}/round:{}", short_name, side, r);
            auto* registered =
                benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& state) { fn(state); })
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            if (spec.iterations > 0) registered->Iterations(spec.iterations);
        };
        if (r % 2) {
            add("ours", spec.ours);
            add("peer", spec.peer);
        } else {
            add("peer", spec.peer);
            add("ours", spec.ours);
        }
    }
    detail::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (reporter.ours.empty() || reporter.peer.empty()) {
        std::cout << spec.label << ": ratio unavailable (a side did not run)\n";
        return 1;
    }
    const double ours = detail::median(reporter.ours);
    const double peer = detail::median(reporter.peer);
    std::cout << fmt::format("{}: ours {}, {} {} (medians of {} rounds)\n", spec.label,
                             detail::seconds_text(ours), spec.peer_name, detail::seconds_text(peer),
                             reporter.ours.size());
    if (spec.note) std::cout << spec.note(ours, peer) << "\n";
    if (spec.kind == RatioKind::OurTimeOverPeerTime)
        std::cout << fmt::format("ratio: {:.2f}x the peer's time (target {})\n", ours / peer, spec.target);
    else
        std::cout << fmt::format("ratio: {:.2f}x the peer's speed (target {})\n", peer / ours, spec.target);
    return reporter.failed ? 1 : 0;
}

// Runs `command` through /bin/sh and waits for it; returns its exit status (-1 when it could not
// be started or did not exit normally).
inline int run_shell(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A peer side that runs `command` through /bin/sh once an iteration, timed as a whole process;
// a failing run ends the side with `failure`. Sets the bytes processed to `bytes` an iteration.
inline void time_shell_peer(benchmark::State& state, const std::string& command, const char* failure,
                            std::uint64_t bytes) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_shell(command);
        const auto stop = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError(failure);
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A child process spoken to line by line through its standard input and output.
class LineChild {
  public:
    explicit LineChild(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child_ = in[1];
        from_child_ = fdopen(out[0], "r");
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
        }
        std::signal(SIGPIPE, SIG_IGN);
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    ~LineChild() {
        if (to_child_ >= 0) ::close(to_child_);
        if (from_child_) std::fclose(from_child_);
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // Sends one line and reads the answer line (without its line feed); throws when the child
    // has gone.
    std::string ask(std::string_view line) {
        std::string msg(line);
        msg += '\n';
        if (::write(to_child_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
            throw std::runtime_error("the peer process has gone");
        char buf[256];
        if (!std::fgets(buf, sizeof buf, from_child_)) throw std::runtime_error("the peer process has gone");
        std::string answer(buf);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
            answer.pop_back();
        return answer;
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    std::FILE* from_child_ = nullptr;
};

} // namespace pylo_bench
