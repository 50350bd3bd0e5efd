#pragma once
// What a render job is checked for before it touches the disk or the network, where its files
// live and how names chosen by the service become safe file names.
//
// Job folders live under a base folder of this user's own in the temporary folder
// (`pylo-worker-{uid}`, mode 0700); one folder per job, named after the job id.

#include "base/error.h"
#include "records/job_assignment.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

// The first failed check as kind InvalidInput with its text ("job missing id", ...); pure.
Status validate_job_assignment(const JobAssignment& job);

// The first 96 code points of `text` with everything but ASCII letters, digits and "-" turned
// into "_"; a new UUID v4 for an empty text.
std::string sanitize_dir_name(std::string_view text);

// A usable extension with its dot, from a hint such as ".OSZ", "Mapset.osz" or "c:\x\y.osz";
// `fallback` for anything else.
std::string normalize_file_extension(const std::optional<std::string>& hint, std::string_view fallback);

// Appends `text` to `out` with every character but ASCII letters, digits, "-" and "_" as "_"
// (one per code point).
void filter_file_stem_chars(std::string_view text, std::string& out);

// The trimmed value filtered, without leading and trailing "_"; `fallback` unchanged when
// nothing is left or the value is absent or blank.
std::string sanitize_file_stem(const std::optional<std::string>& value, std::string_view fallback);

// The local paths of a job's inputs; a path is set only once its file was written whole.
struct JobInputPaths {
    std::optional<std::filesystem::path> replay_path;
    std::optional<std::filesystem::path> beatmap_path;
    std::optional<std::filesystem::path> mapset_path;
    std::optional<std::filesystem::path> skin_path;
    std::optional<std::filesystem::path> hud_config_path;
    std::optional<std::filesystem::path> autoplay_mods_path;
    std::optional<std::filesystem::path> intro_user_path;
};

// Where every file of one job goes. Computing it creates nothing.
struct JobFolderLayout {
    std::filesystem::path folder;
    std::filesystem::path output;
    std::filesystem::path replay;
    std::filesystem::path beatmap;
    std::filesystem::path mapset;
    std::filesystem::path skin;
    std::filesystem::path hud_config;
    std::filesystem::path autoplay_mods;
    std::filesystem::path intro_user;
    std::filesystem::path render_report;
};

JobFolderLayout job_folder_layout(const std::filesystem::path& base, const JobAssignment& job);

// This user's base folder for job folders under `temp` (the system's temporary folder when
// empty), created 0700 when missing. Kind Io when it is a link, not a folder, not owned by this
// user or open to others, so that no other local user can plant or read job files.
Result<std::filesystem::path> job_base_dir(const std::filesystem::path& temp = {});

// Removes the given paths, in order, when it goes (folders with their contents); every failure
// is ignored. Armed once per job run; runs after success, failure and cancellation alike.
class TempPathCleanup {
public:
    TempPathCleanup() = default;
    explicit TempPathCleanup(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
    TempPathCleanup(TempPathCleanup&& other) noexcept : paths_(std::move(other.paths_)) { other.paths_.clear(); }
    TempPathCleanup& operator=(TempPathCleanup&&) = delete;
    TempPathCleanup(const TempPathCleanup&) = delete;
    ~TempPathCleanup();

private:
    std::vector<std::filesystem::path> paths_;
};

// Recreates the job's folder empty (removing an old one with its contents) and arms the
// clean-up over its files and the folder. Kind Io when the folder cannot be removed or made;
// then nothing is armed.
Result<TempPathCleanup> prepare_job_folder(const JobFolderLayout& layout);

} // namespace pylo
