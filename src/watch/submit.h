#pragma once
// Submitting a replay for rendering: one streamed multipart upload of the replay and its packed
// beatmap set (POST {apiUrl}/client/local-replay), and the reading of the service's answer.

#include "base/error.h"
#include "osu/beatmap_info.h"
#include "osu/replay_summary.h"
#include "platform/http_message.h"
#include "records/app_config.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

class AppHandle;

// The request path named in the error texts of a refused submission.
inline constexpr std::string_view kLocalReplayRequestPath = "/api/v1/client/local-replay";
inline constexpr std::string_view kWatcherSubmitReason = "local replay file detected by watcher";

struct LocalReplaySubmission {
    std::string api_url;
    std::string access_token;
    std::filesystem::path replay_path;
    std::optional<std::string> preset_id;
    std::string skin_id;
    std::string file_name; // the replay's file name, or "Replay"
    std::string beatmap_title;
    std::string base_detail;
    std::string reason;
    ReplaySummary summary;
    BeatmapInfo beatmap;
    Resolution resolution = Resolution::P720;
    // The installation's canonical Songs folder, which the packed folder must lie inside.
    std::filesystem::path songs_dir;
    // Cancelled when the watcher stops, so that a slow upload cannot outlive Stop.
    CancelToken cancel;
};

// The form as sent, in order: "replay" and "mapset" (files), "beatmapMd5", "replayOriginalName",
// "skinId" (trimmed, "default" when blank), "resolution", then "presetId" (trimmed, only when not
// blank), "beatmapId" and "beatmapSetId" (only when above 0).
MultipartBody local_replay_form(const LocalReplaySubmission& s, const std::filesystem::path& archive);

// Packs the mapset (on the blocking pool), logs "Auto render using local replay and mapset from
// Songs for {title} ({reason})", streams the upload with the shared client, deletes the archive
// once sending has ended (a failed removal is logged) and reads the answer with
// parse_submit_response. Errors: the packing's, Io for a file that cannot be opened, Http for a
// transfer that failed (also one cancelled by `cancel`), and those of parse_submit_response.
boost::asio::awaitable<Status> submit_local_replay(AppHandle& app, LocalReplaySubmission submission);

// 2xx: the "started" outcome with " | Render job {id}." (top-level `jobId`, else `data.jobId`,
// when a non-empty string) or " | Upload accepted.", and the log line "Auto render started for
// {title}". 401: the session's check_api_response (forced refresh, Auth error). Otherwise a
// Process error "auto-render submit failed ({path} {status}): {message}" and its variants.
boost::asio::awaitable<Status> parse_submit_response(HttpResponse response, AppHandle& app,
                                                     std::string_view request_path, std::string beatmap_title,
                                                     std::string base_detail);

} // namespace pylo
