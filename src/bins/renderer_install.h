#pragma once
// The renderer program that may be run, in this order of preference: a custom renderer the
// user configured outside `bin`; the managed renderer when its local manifest is valid and its
// digest still matches; a freshly downloaded and verified build from resolve_renderer_source.
// A managed answer is remembered in the `rendererOverridePath` setting.
//
// Installs are serialised by one process-wide lock: a second caller waits and then finds the
// fresh install instead of downloading again. The download goes to a hidden sibling in `bin`,
// is checked for its exact size and SHA-256, gets its executable bit and is renamed over the
// old executable (a running renderer keeps its old file); on any failure `bin` is left as it
// was.

#include "base/error.h"
#include "records/renderer_manifest.h"
#include "state/paths.h"
#include "tools/render_platform.h" // custom_renderer_override

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace pylo {

class AppHandle;

struct InstalledRenderer {
    RendererManifest manifest;
    std::filesystem::path exe;
};


// The local manifest, when valid and the executable's digest matches it. Never fails; blocking
// (hashes the executable).
std::optional<InstalledRenderer> find_installed_renderer(const ProjectPaths& paths);

// Stores the path's text in `rendererOverridePath` when it differs (then saves and sends
// app:state). Blocking.
Status remember_renderer_path(AppHandle& app, const std::filesystem::path& exe);

// Resolves the latest build and installs it unless the executable in place already has its
// digest; returns the executable (or the custom renderer, untouched).
boost::asio::awaitable<Result<std::filesystem::path>> download_and_install_renderer(AppHandle& app);

// The custom renderer, else the verified installed one, else download_and_install_renderer.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_renderer_binary(AppHandle& app);

} // namespace pylo
