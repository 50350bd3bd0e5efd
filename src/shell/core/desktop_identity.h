#pragma once
// The program's name on the desktop, one for everything that must agree: its single-instance name
// on the session bus, the X class of its window (name and class), and the names of what
// `cmake --install` lays out (data/): the desktop entry jol.pylo.desktop.desktop (with this
// StartupWMClass), the icon in the hicolor theme and the AppStream metainfo's id. The autostart
// entry names the same icon.

namespace pylo::shell {

inline constexpr const char* kDesktopAppId = "jol.pylo.desktop";

} // namespace pylo::shell
