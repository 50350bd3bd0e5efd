#pragma once
// What the state snapshot shows of the osu!stable installation (see snapshot_probes.h); kept
// apart so that the osu!stable code that fills it needs nothing of the snapshot's JSON.

#include <optional>
#include <string>

namespace pylo {

// The osu!stable installation as the snapshot shows it: the folders in their display text.
struct OsuStableFacts {
    bool osu_stable_detected = false;
    bool replay_dir_ready = false;
    bool stable_replay_dir_ready = false;
    bool songs_dir_ready = false;
    std::optional<std::string> osu_stable_root;
    std::optional<std::string> replay_dir;
    std::optional<std::string> stable_replay_dir;
    std::optional<std::string> songs_dir;

    bool operator==(const OsuStableFacts&) const = default;
};

} // namespace pylo
