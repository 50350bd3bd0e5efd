#pragma once
// The managed renderer on disk: the one validation every renderer manifest passes before
// anything is downloaded, the executable's place in `bin`, and the local manifest file
// `bin/pylo-renderer-manifest.json` beside it. The local file is a claim to be checked again,
// never proof: an installed renderer counts only when the executable's digest matches again
// (file_matches_sha256 of platform/download.h).
//
// Synchronous, local files only.

#include "base/error.h"
#include "records/renderer_manifest.h"
#include "state/paths.h"
#include "tools/ffmpeg_discovery.h" // normalize_path_text

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::string_view kRendererPlatform = "windows-x64";
inline constexpr std::string_view kRendererAssetName = "pylo.exe";
inline constexpr std::string_view kLocalRendererManifestName = "pylo-renderer-manifest.json";

// Binary errors, first failing rule only: the platform, the executable name, a size of 0, the
// digest's form, a blank commit.
Status validate_renderer_manifest(const RendererManifest& manifest);
// The release path's check: the same rules with the same texts (the tag is not part of them).
Status validate_renderer_release_manifest(std::string_view tag, const RendererManifest& manifest);

// The managed renderer folder (`bin`) and the local manifest file in it.
std::filesystem::path managed_renderer_dir(const ProjectPaths& paths);
std::filesystem::path local_renderer_manifest_path(const ProjectPaths& paths);

// `bin` joined with the last component of the manifest's executable name as written, or with
// "pylo.exe" when that component is missing, not UTF-8 or blank.
std::filesystem::path renderer_exe_path(const ProjectPaths& paths, const RendererManifest& manifest);

// The stored manifest, or none for any problem (missing, unreadable, a byte-order mark, not the
// record, text after it). Not validated here.
std::optional<RendererManifest> read_local_renderer_manifest(const ProjectPaths& paths);
// Creates `bin` when missing and replaces the local manifest file atomically. Kind Io.
Status write_local_renderer_manifest(const ProjectPaths& paths, const RendererManifest& manifest);

} // namespace pylo
