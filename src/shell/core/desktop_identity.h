#pragma once
// The program's name on the desktop, one for everything that must agree: its single-instance name
// on the session bus, the X class of its window (name and class), and the names of what
// `cmake --install` lays out (data/): the desktop entry jol.pylo.DesktopClient.desktop (with this
// StartupWMClass), the icon in the hicolor theme, the AppStream metainfo's id and the autostart
// entry's file. A desktop entry's id is its file name, so the application id must not itself end
// in ".desktop": launchers (gtk-launch, D-Bus activation) take an id so ending for a file name.
//
// The keyring item of the secrets' key keeps its own schema name (platform/keyring.cpp), which
// stored keys are found by: it does not follow this id.

namespace pylo::shell {

inline constexpr const char* kDesktopAppId = "jol.pylo.DesktopClient";

// The id of earlier versions, whose installed entry, icon and metainfo an install replaces
// (data/CMakeLists.txt).
inline constexpr const char* kEarlierDesktopAppId = "jol.pylo.desktop";

} // namespace pylo::shell
