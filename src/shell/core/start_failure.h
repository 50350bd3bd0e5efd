#pragma once
// What the user is told when the start cannot go on: the advice names the file or folder at
// fault, found by looking at the files themselves (an error's kind says what failed, not where).

#include "base/error.h"
#include "state/paths.h"

#include <filesystem>
#include <optional>
#include <string>

namespace pylo::shell {

// The setup step failed: the tray icon could not be made (kind Shell: the AppIndicator library),
// or its menu could not read the settings (any other kind: config.json damaged, the webhook's
// secret unreadable, or a repair that could not be saved in the configuration folder).
struct SetupFailure {
    std::string advice;
    // Set when config.json itself is at fault: the free name it can be kept under while the
    // program starts from the default settings (damaged_settings_copy).
    std::optional<std::filesystem::path> keep_settings_as;
};
SetupFailure describe_setup_failure(const ProjectPaths& paths, const AppError& error);

// The advice alone, as describe_setup_failure gives it.
std::string setup_failure_advice(const ProjectPaths& paths, const AppError& error);

// The state could not be made (create_managed_state). `intended` are the folders it makes, when
// known: an Io failure names the first of them that is at fault (a path longer than the system
// allows, a file where the folder goes, a folder that cannot be made or written in).
std::string state_failure_advice(const AppError& error, const std::optional<ProjectPaths>& intended);

} // namespace pylo::shell
