#pragma once
// The renderer's command line for one checked job: which options a job passes and how their
// values are written. Pure; performs no I/O.

#include "records/job_assignment.h"
#include "work/job/job_checks.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pylo {

// Plain decimal: the shortest digits that read back to `value`, no exponent, no fraction for
// whole numbers ("100", "37.5", "1.25"). For finite values.
std::string plain_decimal(double value);

// The arguments after the program, one element per argument, an option and its value as two
// elements. Preconditions (a checked job whose inputs were fetched): AUTOPLAY has `mapset_path`
// and `autoplay_mods_path`, REPLAY has `replay_path`; a missing one throws std::logic_error.
// How path arguments are written: as they stand, or in their Windows form ("Z:\...") for a
// renderer that runs through Wine.
enum class RendererPathForm : unsigned char { Native, Windows };

std::vector<std::string> build_renderer_args(const JobAssignment& job, const JobInputPaths& paths,
                                             const std::filesystem::path& output_path,
                                             const std::filesystem::path& songs_dir,
                                             const std::optional<std::filesystem::path>& report_path,
                                             RendererPathForm form = RendererPathForm::Native);

} // namespace pylo
