#pragma once
// What the desktop shell hands to every command, handler and task: the way to the
// ManagedState, to the web user interface's events and to the tray. The shell implements it
// with GTK; tests use a recorder.

#include "records/json.h"
#include "base/error.h"

#include <string_view>

namespace pylo {

class ManagedState;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual ManagedState& state() = 0;

    // Sends a named event with its payload to every page of the web user interface.
    // Any thread; the shell delivers on its UI thread. A failure to send is returned.
    virtual Status emit(std::string_view event, const json::Value& payload) = 0;

    // Rebuilds the tray menu from the settings and the runtime state. Any thread; must not be
    // called while holding the runtime lock.
    virtual Status refresh_tray_menu() = 0;

    // Asks the program to end with `exit_code` (the client update's hand-over). Any thread; the
    // program ends soon after, without waiting for running tasks. A handle that cannot end its
    // program says so.
    virtual Status request_exit(int exit_code) {
        (void)exit_code;
        return AppError::shell("this application cannot be asked to exit");
    }
};

} // namespace pylo
