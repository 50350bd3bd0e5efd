/*
 * Works out the folder in which each settings chooser opens and fills in the requests for the two
 * choosers. Start folders travel as text, where an empty string means none and lets the next
 * fallback apply.
 */
#include "shell/core/pickers.h"

#include "platform/folders.h"
#include "records/text.h"

#include <system_error>

namespace pylo::shell {

std::string picker_start_or_home(std::string start_dir) {
    if (!start_dir.empty()) return start_dir;
    return picker_start_text(platform::home_dir());
}

std::string osu_stable_picker_start(std::string start_dir) {
    if (!start_dir.empty()) return start_dir;
    // A drive_c path that is missing or not valid UTF-8 turns into empty text, so both cases end
    // at the home folder.
    return picker_start_or_home(picker_start_text(platform::wine_drive_c_dir()));
}

std::optional<std::filesystem::path> picker_initial_dir(std::string_view text) {
    std::string trimmed(text::trim(text));
    if (trimmed.empty()) return std::nullopt;
    std::error_code ec;
    // With the error code this call does not throw; a path that cannot be examined counts as no
    // folder and goes on to its parent.
    if (std::filesystem::is_directory(trimmed, ec)) return std::filesystem::path{trimmed};
    // The parent by components, so that trailing slashes do not count as a component.
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.pop_back();
    // If "/a/b//" is no folder, it has become "/a/b" and gives "/a"; "render.exe" gives the empty
    // path.
    std::filesystem::path path{trimmed};
    if (!path.has_relative_path()) return std::nullopt; // a bare root has no parent
    if (!path.has_parent_path()) return std::filesystem::path{};
    return path.parent_path();
}

std::string picker_start_text(const std::optional<std::filesystem::path>& dir) {
    if (!dir) return {};
    std::string text = dir->string();
    return text::is_valid_utf8(text) ? text : std::string{};
}

PickRequest renderer_pick_request(std::string start_dir) {
    return PickRequest{
        .target = PickTarget::File,
        .title = std::string(kRendererPickerTitle),
        .start_dir = std::move(start_dir),
        .filters = {{"All files", "*"}, {"Executable (*.exe)", "*.exe"}},
    };
}

PickRequest osu_stable_pick_request(std::string start_dir) {
    return PickRequest{
        .target = PickTarget::Folder,
        .title = std::string(kOsuStablePickerTitle),
        .start_dir = std::move(start_dir),
        .filters = {},
    };
}

} // namespace pylo::shell
