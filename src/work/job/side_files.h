#pragma once
// The JSON side files of a render job that the renderer reads from the job folder: the intro
// card (`intro-user.json` with its images), the HUD configuration (`hud-config.json` with its
// images and fonts fetched into the folder and rewritten to local paths) and the autoplay mods
// (`autoplay-mods.json`).
//
// Local paths that a job names in its HUD data are used only when they lie inside the job's own
// folder; any other local path counts as absent (its URL is fetched instead, or the element or
// slot is dropped), so a job can neither make the renderer read nor the upload carry other files
// of this PC.

#include "base/error.h"
#include "records/job_assignment.h"
#include "records/json.h"
#include "work/job/job_download.h"
#include "work/task_services.h"
#include "work/worker/worker_channels.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

inline constexpr std::uint64_t kIntroManifestLimit = 524288;
inline constexpr std::uint64_t kHudConfigLimit = 33554432;
inline constexpr std::uint64_t kAutoplayModsLimit = 524288;

// `value` with the keys of every object in ascending byte order (the last of repeated keys
// kept), pretty-printed with a two-space indent and no final line feed.
std::string side_file_json(const json::Value& value);

// Writes side_file_json(value) to `path`. InvalidInput "{name} exceeds allowed size ({size} >
// {limit} bytes)" (nothing written) above `limit`; Io when the file cannot be written.
boost::asio::awaitable<Status> write_json_file_capped(std::string name, std::filesystem::path path,
                                                      json::Value value, std::uint64_t limit);

// Two upper-case ASCII letters, or none.
std::optional<std::string> normalize_country_code(const std::optional<std::string>& text);
// "{base}/{code in lower case}.png".
std::string country_flag_url(std::string_view flag_base, std::string_view code);
// `flagUrl` trimmed, else the flag of the normalised country code, else none.
std::optional<std::string> intro_flag_url(std::string_view flag_base, const IntroUserAssignment& intro);
// ".jpg", ".webp", ".gif" or ".png" from `mimeType` (else `mime_type`) and `kind`.
std::string image_extension(const json::Value& asset);
// ".ttf", ".otf", ".ttc" or ".woff2" from the source's extension before any "?".
std::string font_extension(const std::optional<std::string>& source);

// Whether `path` names something strictly inside `folder` once both are resolved (links and
// ".." included).
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// What every side-file step of one job needs.
struct SideFileContext {
    TaskServices services;
    const JobAssignment& job;
    std::filesystem::path folder; // the job folder
    std::string api_base;
    TransferBudget& budget;
    const JobCancelReceiver& cancel;
    JobDownloadTimings timings;
};

// The intro card: fetches the images (a failed one is logged and left out; a cancel fails) and
// writes `intro-user.json` when it has anything to record; gives its path, or none. Nothing is
// done without an `introUser` or with `renderIntroEnabled` false.
boost::asio::awaitable<Result<std::optional<std::filesystem::path>>>
write_intro_user(SideFileContext& context);

// The HUD configuration of a job that has one: a version-4 document gets its assets and fonts
// localised; every document is written sorted to `hud-config.json`, whose path is given.
boost::asio::awaitable<Result<std::filesystem::path>> write_hud_config(SideFileContext& context,
                                                                       const json::Value& hud_config);

// `autoplay-mods.json` with the job's `autoplayMods`, or {} without; gives its path.
boost::asio::awaitable<Result<std::filesystem::path>> write_autoplay_mods(const JobAssignment& job,
                                                                          std::filesystem::path path);

} // namespace pylo
