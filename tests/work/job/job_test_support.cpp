#include "job_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace pylo::testing {

namespace fs = std::filesystem;

fs::path write_stand_in_renderer(const fs::path& dir, const std::string& mode) {
    const fs::path script = fs::path(PYLO_SOURCE_DIR) / "tests" / "work" / "job" / "stand_in_renderer.sh";
    const fs::path wrapper = dir / ("renderer-" + mode + ".sh");
    std::ofstream(wrapper) << "#!/bin/sh\nSTAND_IN_MODE=" << mode << " STAND_IN_RECORD='" << dir.string()
                           << "' exec '" << script.string() << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

std::vector<QueuedEvent> drain_frames(Runtime& runtime, FrameQueueReader& reader,
                                      std::chrono::milliseconds quiet) {
    std::vector<QueuedEvent> out;
    while (true) {
        auto next = [&]() -> asio::awaitable<std::optional<std::string>> {
            using namespace asio::experimental::awaitable_operators;
            // Whichever finishes first wins: a frame at index 0, or the quiet time, which ends the
            // drain. Every frame, even a skipped one, starts the quiet time anew.
            auto raced = co_await (reader.next() || sleep_for(quiet));
            if (raced.index() == 0) co_return std::get<0>(raced);
            co_return std::nullopt;
        };
        std::optional<std::string> frame = block_on(runtime, next());
        if (!frame) return out;
        const std::string prefix = "42/workers,";
        if (!frame->starts_with(prefix)) continue;
        Result<json::Value> parsed = json::parse(std::string_view(*frame).substr(prefix.size()));
        if (!parsed.ok() || !parsed->is_array() || parsed->as_array().empty()) continue;
        QueuedEvent e;
        e.name = parsed->as_array()[0].as_string();
        if (parsed->as_array().size() > 1) e.payload = parsed->as_array()[1];
        out.push_back(std::move(e));
    }
}

bool eventually_gone(int pid) {
    // No pid read (0) is a fault of the test, never a process that lingers.
    if (pid <= 0) {
        ADD_FAILURE() << "no process id to wait for";
        return false;
    }
    // A killed process ends at once, but a loaded two-core machine may not run us for seconds.
    for (int i = 0; i < 3000; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process_gone(pid);
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ffmpeg_installed() {
    return std::system("command -v ffmpeg >/dev/null 2>&1") == 0;
}

} // namespace pylo::testing
