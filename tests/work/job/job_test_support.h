#pragma once
// What the render-job tests share: the stand-in renderer (tests/work/job/stand_in_renderer.sh)
// behind a small wrapper that picks its behaviour, a reader of the frames a job queued, and a
// check that a process is gone.

#include "platform/runtime.h"
#include "records/json.h"
#include "support/processes.h" // read_pid, process_gone
#include "work/worker/socket_writer.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pylo::testing {

// Writes `dir`/renderer-{mode}.sh, which runs the stand-in with STAND_IN_MODE=mode and
// STAND_IN_RECORD=`dir` (where the stand-in leaves argv, pid and child).
std::filesystem::path write_stand_in_renderer(const std::filesystem::path& dir, const std::string& mode);

// One queued frame decoded: the event name and its payload ("42/workers,[name,payload]").
struct QueuedEvent {
    std::string name;
    json::Value payload;
};

// Every frame queued so far (waits up to `quiet` for each further frame).
std::vector<QueuedEvent> drain_frames(Runtime& runtime, FrameQueueReader& reader,
                                      std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

// process_gone within 30 s (a loaded machine); a pid of 0 (none read) fails the test.
bool eventually_gone(int pid);

std::string read_text(const std::filesystem::path& file);
bool ffmpeg_installed();

} // namespace pylo::testing
