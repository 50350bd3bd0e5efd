#pragma once
// The program's command table: every command whose subsystem is part of the program.

#include "shell/core/command_table.h"

namespace pylo::shell {

class FileChooser;
class ServerPreferenceSync;

struct CommandDependencies {
    // What saving the settings needs of the session and the server worker; null while the
    // program has no server worker (the preferences are then not sent).
    ServerPreferenceSync* preference_sync = nullptr;
    // The desktop's file chooser of the two pickers; null where there is none (they then fail).
    FileChooser* chooser = nullptr;
};

// `deps` must outlive the table.
CommandTable build_command_table(const CommandDependencies& deps);

} // namespace pylo::shell
