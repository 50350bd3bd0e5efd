#pragma once
// The desktop's tray and notification libraries (libayatana-appindicator, libnotify), opened
// when first used rather than when the program starts: with what they need (dbusmenu, the
// indicator libraries) they are a good part of what the dynamic loader would do before main(),
// and neither is needed before the window has started loading. GTK thread.

#include "base/error.h"

#include <string>

namespace pylo::shell {

// The function `name` of the library `soname`, opened once with dlopen(); kind Shell naming the
// library and the loader's reason when it cannot be opened or lacks the function.
Result<void*> desktop_library_function(const char* soname, const char* name);

// Typed form: `F` is the function's own type, e.g. decltype(app_indicator_new).
template <class F>
Result<F*> desktop_function(const char* soname, const char* name) {
    Result<void*> f = desktop_library_function(soname, name);
    if (!f.ok()) return f.error();
    return reinterpret_cast<F*>(f.value());
}

} // namespace pylo::shell
