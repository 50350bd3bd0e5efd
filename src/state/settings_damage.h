#pragma once
// A config.json that stops the start: telling it from the other causes of a failed settings load,
// and setting it aside so that the program can start from the default settings.
//
// Both are meant for the start, on the thread that runs it, while nothing else reads or writes
// the settings yet (no task has been started): they take no settings lock.

#include "base/error.h"
#include "state/paths.h"

#include <filesystem>
#include <optional>

namespace pylo {

// Why config.json cannot be read as settings, found by reading it again as load_config does
// (the bytes, UTF-8, the JSON value, the settings record): that step's error. None when the file
// is missing (a load creates it) or reads as settings: then a failed load failed at another
// file (a secret) or at saving a repair.
std::optional<AppError> settings_file_damage(const ProjectPaths& paths);

// The free name beside config.json that a damaged one is kept under: config.json.corrupt, or
// config.json.corrupt.1, .2, ... when that is taken. No file is made.
std::filesystem::path damaged_settings_copy(const ProjectPaths& paths);

// Moves config.json to `copy`, never over a file that is there, so that the next load starts
// from the default settings. Errors: Io (the rename's, or `copy` being taken meanwhile).
Status set_damaged_settings_aside(const ProjectPaths& paths, const std::filesystem::path& copy);

} // namespace pylo
