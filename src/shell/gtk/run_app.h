#pragma once
// The desktop application: creates the state, the window with the web user interface, the tray
// icon and the command bridge, and runs the GTK main loop on the calling (main) thread until the
// program ends. Never returns normally: every way out ends the process with an exit code.

namespace pylo::shell {

[[noreturn]] void run_app(int argc, char** argv);

} // namespace pylo::shell
