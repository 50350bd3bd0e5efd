#pragma once
// What the state snapshot learns from the subsystems built on the state: the osu!stable
// installation, the FFmpeg tools and the desktop's tray. Whoever builds the ManagedState passes the probes in (the
// program passes osu_stable_snapshot from osu/ and ffmpeg_tools_snapshot from tools/), so the
// state depends on neither.
//
// Without a probe the snapshot shows its default: no osu!stable installation (the four flags
// false, the four folders null) and `ffmpegTools` an empty object (no tools examined). Only
// low-level tests build a state that way.

#include "records/json.h"
#include "state/osu_stable_facts.h"
#include "state/paths.h"

#include <functional>

namespace pylo {

struct AppConfig;

// Called on the thread that builds a snapshot (the state's writer, or a command's); each blocks
// on the file system, never fails and must not log or emit (that would ask for another snapshot).
// Both must be safe to call from several threads at once.
struct SnapshotProbes {
    // The installation for the settings just loaded.
    std::function<OsuStableFacts(const AppConfig&)> osu_stable;
    // The FFmpeg tools status, in its JSON form, for the renderer the settings select.
    std::function<json::Value(const ProjectPaths&, const AppConfig&)> ffmpeg_tools;
    // Whether the desktop shows the tray icon (so that closing the window can keep the program
    // running); without it the snapshot does not say.
    std::function<bool()> tray_shown{};
};

} // namespace pylo
