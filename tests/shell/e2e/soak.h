#pragma once
// A soak run of the real program (the test build named by PYLO_EXECUTABLE) against the local
// stand-ins of the service: the Socket.IO peer of tests/peer/ in front of the local HTTPS server,
// the stand-in renderer, and an osu!stable installation made from the fixtures. The program's page
// connects the Server Worker and starts the Auto Renderer; then render jobs are assigned over the
// worker socket one after another, and replays are written into Data/r in batches: osu!mania ones,
// which the program submits, and osu!taiko ones, which it only records as ignored.
//
// After a warm-up of every kind of event (enough to fill the history and the log lines the
// snapshot carries to their bounds), the main process's anonymous memory, descriptors and threads
// are read once it has settled, and again after each phase. Needs an X display and a session bus
// of its own (run_with_xvfb.sh); takes the terminal's environment for the program otherwise.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pylo::testing {

// What the system counts for a process (/proc/PID).
struct ProcessReading {
    long anonymous_kib = 0; // RssAnon: the heap and the other private memory of the process
    int descriptors = 0;
    int threads = 0;
};

// -1 values when the process is gone.
ProcessReading read_process(pid_t pid);

struct SoakPlan {
    // Events before the first reading, the jobs last as they come first after it. Submitted
    // replays log the longest lines: enough of them fill the log lines a snapshot carries (and
    // the history) with their longest form, the largest the page's state gets.
    int warm_up_jobs = 15;
    int warm_up_replays = 160;
    int warm_up_ignored_replays = 30;
    int jobs = 60;
    int replays = 100;         // osu!mania replays submitted
    int ignored_replays = 100; // osu!taiko replays recorded as ignored
    int replay_batch = 10;     // replays written into Data/r at once
    // Told how far the run is, now and then; none for silence.
    std::function<void(const std::string&)> progress;
};

struct SoakPhase {
    std::string name;
    int events = 0;
    ProcessReading before;
    ProcessReading after;
    double kib_per_event() const;
};

struct SoakFigures {
    ProcessReading warmed_up;
    ProcessReading end;
    std::vector<SoakPhase> phases;
};

// Runs the plan; std::runtime_error, with the program's log, when the program or a stand-in
// fails a step (a job never completed, a replay never handled).
SoakFigures run_soak(const SoakPlan& plan);

// The figures in lines for people, the growth per event last.
std::string describe(const SoakFigures& figures);

} // namespace pylo::testing
