#pragma once
// The tray icon on Linux: an AppIndicator (StatusNotifierItem) with a text menu.

#include "shell/core/tray.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pylo::shell {

// Creates the indicator with its first menu; `on_item` gets the id of a clicked item on the GTK
// thread. `icon_dir` holds the icon image "pylo-tray.png" when there is one.
//
// `on_shown` learns whether the desktop shows the icon: once before this returns (from asking the
// session bus for a status notifier host and the X display for a system tray), then on the GTK
// thread whenever the indicator's connection to a host changes. GTK thread.
Result<std::unique_ptr<TrayIcon>> create_indicator_tray(TrayMenu menu,
                                                        std::optional<std::filesystem::path> icon_dir,
                                                        std::function<void(const std::string& id)> on_item,
                                                        std::function<void(TrayShown)> on_shown);

} // namespace pylo::shell
