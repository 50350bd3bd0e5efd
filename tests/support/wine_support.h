#pragma once
// Running the Windows stand-ins (renderer, FFmpeg) through Wine in tests: where they are, the one
// Wine prefix the tests share (creating one takes seconds) and the turn each test takes with it,
// and what is left running of a run.

#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace pylo::testing {

// A stand-in built by the test build: "stand_in_renderer.exe" or "stand_in_ffmpeg.exe".
std::filesystem::path wine_stand_in(const std::string& name);

// Empty when Wine and the stand-ins are there; otherwise what to install. Tests fail with it,
// never skip: the set-up script installs both.
std::string wine_missing();

// The prefix the tests share.
std::filesystem::path shared_wine_prefix();

// Holds the shared prefix for one test (other test processes wait for their turn), so that one
// test's end of Wine's server never ends another's programs.
class WinePrefixTurn {
  public:
    WinePrefixTurn();
    ~WinePrefixTurn();
    WinePrefixTurn(const WinePrefixTurn&) = delete;
    WinePrefixTurn& operator=(const WinePrefixTurn&) = delete;

  private:
    int fd_ = -1;
};

// Processes (not zombies) whose command line holds `marker`.
std::vector<int> processes_mentioning(const std::string& marker);
// Wine's processes (not zombies) for `prefix`: its server, its services, the programs it runs.
std::vector<int> wine_processes_for(const std::filesystem::path& prefix);

// Waits (up to 20 s, for a loaded machine) until `probe()` is empty; true when it got so.
template <typename Probe>
bool eventually_none(Probe probe) {
    for (int i = 0; i < 400; ++i) {
        if (probe().empty()) return true;
        ::usleep(50000);
    }
    return probe().empty();
}

// The bytes of an FFmpeg build archive whose tools are the Windows stand-in, as the public
// archive lays them out ("ffmpeg-7.1-essentials_build/bin/ffmpeg.exe", ".../ffprobe.exe").
std::string windows_ffmpeg_archive();

} // namespace pylo::testing
