/*
 * Maps manifest values to paths under `paths.bin_dir`, and checks, loads and stores the manifest
 * record. Checking and loading are separate steps: read_local_renderer_manifest hands back
 * whatever decodes, so its caller runs validate_renderer_manifest before relying on the name or
 * digest. Reading and writing both go through local_renderer_manifest_path, which keeps them on
 * the same file.
 */
#include "bins/renderer_files.h"

#include "platform/fs.h"
#include "records/text.h"
#include "tools/ffmpeg_discovery.h"

#include <fmt/format.h>

namespace pylo {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

Status validate_renderer_manifest(const RendererManifest& m) {
    if (!(m.platform.size() == kRendererPlatform.size() &&
          text::iequals_ascii(m.platform, kRendererPlatform)))
        return AppError::binary(
            fmt::format("renderer asset platform {} is not supported by the Windows client", m.platform));
    if (!(m.asset_name.size() == kRendererAssetName.size() &&
          text::iequals_ascii(m.asset_name, kRendererAssetName)))
        return AppError::binary("renderer asset must be pylo.exe for the Windows client");
    if (m.size_bytes == 0) return AppError::binary("renderer manifest has an empty binary size");
    // A SHA-256 digest is 32 bytes at two hex digits each, hence 64 characters. Both letter cases
    // pass.
    if (m.sha256.size() != 64 || !std::all_of(m.sha256.begin(), m.sha256.end(), is_hex_digit))
        return AppError::binary("renderer manifest has an invalid SHA-256");
    if (text::is_blank(m.renderer_commit)) return AppError::binary("renderer manifest has no source commit");
    return ok();
}

Status validate_renderer_release_manifest(std::string_view, const RendererManifest& manifest) {
    return validate_renderer_manifest(manifest);
}

std::filesystem::path managed_renderer_dir(const ProjectPaths& paths) {
    return paths.bin_dir;
}

std::filesystem::path local_renderer_manifest_path(const ProjectPaths& paths) {
    return paths.bin_dir / std::string(kLocalRendererManifestName);
}

std::filesystem::path renderer_exe_path(const ProjectPaths& paths, const RendererManifest& manifest) {
    // Only the last component is kept: `a/b/pylo.exe` becomes `pylo.exe` directly in `bin`, while
    // `a/` has an empty last component and takes the fallback below.
    const std::filesystem::path name = std::filesystem::path(manifest.asset_name).filename();
    const std::string& text = name.native();
    // The local variable `text` does not hide the namespace here, because name lookup before `::`
    // ignores variables.
    if (!text.empty() && text::is_valid_utf8(text) && !text::is_blank(text)) return paths.bin_dir / name;
    return paths.bin_dir / std::string(kRendererAssetName);
}

std::optional<RendererManifest> read_local_renderer_manifest(const ProjectPaths& paths) {
    auto bytes = fs::read_file(local_renderer_manifest_path(paths));
    if (!bytes.ok()) return std::nullopt;
    auto decoded = decode_renderer_manifest(*bytes);
    if (!decoded.ok()) return std::nullopt;
    return std::move(decoded).value();
}

Status write_local_renderer_manifest(const ProjectPaths& paths, const RendererManifest& manifest) {
    // The folder has to exist before the file can be written into it.
    PYLO_TRY(fs::create_dir_all(paths.bin_dir));
    return fs::write_file_atomic(local_renderer_manifest_path(paths), encode_renderer_manifest(manifest));
}

} // namespace pylo
