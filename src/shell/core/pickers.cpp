#include "shell/core/pickers.h"

#include "platform/folders.h"
#include "records/text.h"

#include <atomic>
#include <system_error>

namespace pylo::shell {

namespace {

constexpr int kZenityCancelled = 1;

std::string folder_argument(std::string_view start_dir) {
    // A trailing slash makes the dialog open inside the folder rather than select it.
    std::string arg = "--filename=";
    arg += start_dir;
    if (!arg.ends_with('/')) arg += '/';
    return arg;
}

// The extended-length prefix of a Windows path; a drive path loses it, a network path keeps it.
std::string strip_extended_length_prefix(std::string path) {
    constexpr std::string_view prefix = "\\\\?\\";
    if (!path.starts_with(prefix)) return path;
    if (std::string_view(path).substr(prefix.size()).starts_with("UNC\\")) return path;
    return path.substr(prefix.size());
}

// Zero stands for none: no X11 window has the id 0.
std::atomic<unsigned long> g_dialog_parent{0};

void add_window_options(std::vector<std::string>& argv, std::optional<unsigned long> parent) {
    argv.push_back("--modal");
    if (parent) argv.push_back("--attach=" + std::to_string(*parent));
}

} // namespace

void set_dialog_parent_window(std::optional<unsigned long> window_id) {
    g_dialog_parent.store(window_id.value_or(0));
}

std::optional<unsigned long> dialog_parent_window() {
    unsigned long id = g_dialog_parent.load();
    if (id == 0) return std::nullopt;
    return id;
}

std::string picker_start_or_home(std::string start_dir) {
    if (!start_dir.empty()) return start_dir;
    return picker_start_text(platform::home_dir());
}

std::optional<std::filesystem::path> picker_initial_dir(std::string_view text) {
    std::string trimmed(text::trim(text));
    if (trimmed.empty()) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(trimmed, ec)) return std::filesystem::path{trimmed};
    // The parent by components, so that trailing slashes do not count as a component.
    while (trimmed.size() > 1 && trimmed.ends_with('/'))
        trimmed.pop_back();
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

std::vector<std::string> renderer_picker_argv(std::string_view start_dir,
                                              std::optional<unsigned long> parent) {
    std::vector<std::string> argv = {kPickerProgram, "--file-selection", "--file-filter=All files (*.*) | *",
                                     "--file-filter=Executable (*.exe) | *.exe"};
    add_window_options(argv, parent);
    if (!start_dir.empty()) argv.push_back(folder_argument(start_dir));
    return argv;
}

std::vector<std::string> osu_stable_picker_argv(std::string_view start_dir,
                                                std::optional<unsigned long> parent) {
    std::vector<std::string> argv = {kPickerProgram, "--file-selection", "--directory",
                                     "--title=Select osu!stable root"};
    add_window_options(argv, parent);
    if (!start_dir.empty()) argv.push_back(folder_argument(start_dir));
    return argv;
}

Result<std::optional<std::string>> read_picker_result(const ChildOutput& output) {
    if (output.exit_code == kZenityCancelled) return std::optional<std::string>{};
    if (output.exit_code != 0) {
        std::string err = text::trimmed(text::to_valid_utf8(output.err));
        if (err.empty()) return AppError::process(std::string(kPickerFailed));
        return AppError::process(std::string(kPickerFailed) + ": " + err);
    }
    std::string chosen = text::trimmed(text::to_valid_utf8(output.out));
    if (chosen.empty()) return std::optional<std::string>{};
    return std::optional<std::string>{strip_extended_length_prefix(std::move(chosen))};
}

Result<std::optional<std::string>> run_picker(const std::vector<std::string>& argv) {
    PYLO_TRY_ASSIGN(ChildOutput output, run_and_capture(argv));
    return read_picker_result(output);
}

} // namespace pylo::shell
