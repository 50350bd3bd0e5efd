#pragma once
// What interrupted installs leave in the data folder. A download streams into a hidden sibling
// of its target (".{name}.{uuid}.part"), the FFmpeg install keeps its archive
// ("ffmpeg-release-essentials-{uuid}.zip") and extracts through a staging folder
// ("ffmpeg-install-{uuid}"), and the client installer downloads into "{installer}.download" in
// the updates folder. An install that ends normally removes them; a crash, a kill or a power
// loss does not, and each attempt picks new names, so they would add up.
//
// Each function removes its install's leftovers and never what a running install owns:
// - a partial download or a partial copy of a tool is skipped while its writer holds its lock
//   (download_verified and the tool copy keep an exclusive flock on it while writing; another
//   process's running install included), and while it changed less than kPartialMinAge ago
//   (the moment between create and lock);
// - an archive, a staging folder or a partial installer is skipped while it changed less than
//   kLeftoverMinAge ago (a folder by its newest entry): they have no lock, and only a second
//   start of the program, before it hands over to the running one, can meet a running install.
// Nothing is looked for through a link put in place of one of the folders below the data
// folder (bin, bin/ffmpeg, updates): what lies there is the user's.
// Call them at start and at the beginning of each install, under that install's lock, so
// that no install of this process is running. Failures are ignored; nothing is reported.
// Blocking (file system): never on an io thread.

#include "state/paths.h"

#include <chrono>

namespace pylo {

inline constexpr std::chrono::seconds kPartialMinAge{30};
inline constexpr std::chrono::seconds kLeftoverMinAge{600};

// Partial downloads of the FFmpeg archive in the data folder, finished archives and staging
// folders left there, and the partial copies of the tools in the tools folder (bin/ffmpeg).
void remove_stale_ffmpeg_leftovers(const ProjectPaths& paths);

// Partial downloads of the renderer in bin, and the temporaries of the atomic writer there (its
// manifest).
void remove_stale_renderer_leftovers(const ProjectPaths& paths);

// Partial client installers ("*.download") in the updates folder.
void remove_stale_installer_leftovers(const ProjectPaths& paths);

// All three, at start.
void remove_stale_install_leftovers(const ProjectPaths& paths);

} // namespace pylo
