#pragma once
// One render job as the service assigns it over the worker session (`job:assigned`), and the
// integrity report the renderer writes for a replay job. The records only carry the values;
// checking them (blank ids, sizes, supported resolutions, needed inputs) is the render job's.

#include "records/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

enum class WorkerRenderMode : std::uint8_t { Replay, Autoplay };

// "REPLAY" or "AUTOPLAY".
std::string_view render_mode_text(WorkerRenderMode mode);

struct WorkerResolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    bool operator==(const WorkerResolution&) const = default;
};

struct IntroUserAssignment {
    std::optional<std::string> avatar_url;
    std::optional<std::string> country_code;
    std::optional<std::string> flag_url;
    std::optional<std::string> team_badge_url;
    bool operator==(const IntroUserAssignment&) const = default;
};

struct JobAssignment {
    std::string id;
    std::optional<std::string> attempt_id;
    std::optional<std::uint32_t> attempt_number;
    WorkerRenderMode render_mode = WorkerRenderMode::Replay;
    std::optional<std::string> replay_url;
    std::optional<std::string> replay_extension;
    std::optional<std::string> beatmap_url;
    std::optional<std::string> beatmap_extension;
    std::optional<std::string> mapset_url;
    std::optional<std::string> mapset_extension;
    std::optional<std::int64_t> difficulty_index;
    // Free JSON values (objects sorted by key); never a JSON null, which reads as none.
    std::optional<json::Value> autoplay_mods;
    std::optional<std::string> skin_url;
    std::optional<std::string> skin_extension;
    std::string output_upload_url;
    std::string output_storage_key;
    std::uint64_t max_output_size_bytes = 0;
    std::optional<std::uint64_t> max_render_duration_ms;
    std::optional<json::Value> hud_config;
    std::optional<double> bg_opacity;
    std::optional<double> scroll_speed;
    std::optional<double> motion_blur_percent;
    std::optional<double> background_blur_percent;
    std::optional<bool> background_video_enabled;
    std::optional<bool> render_intro_enabled;
    std::optional<bool> storyboard_enabled;
    std::optional<bool> skin_animations_enabled;
    std::optional<bool> combo_images_enabled;
    std::optional<double> music_volume;
    std::optional<double> hitsound_volume;
    std::optional<IntroUserAssignment> intro_user;
    WorkerResolution resolution;
    bool operator==(const JobAssignment&) const = default;
};

struct ReplayIntegrityReport {
    bool has_summary_mismatch = false;
    bool operator==(const ReplayIntegrityReport&) const = default;
};

Status read(const json::Value& v, WorkerRenderMode& out);
Status read(const json::Value& v, WorkerResolution& out);
Status read(const json::Value& v, IntroUserAssignment& out);
Status read(const json::Value& v, JobAssignment& out);
Status read(const json::Value& v, ReplayIntegrityReport& out);

// Decodes the already parsed payload of `job:assigned`. A key repeated in the event's text
// counts once, with its last value, as it would in a parsed map. Fails with the JSON reader's
// error (kind Json); no partial record.
Result<JobAssignment> deserialize_job_assignment(json::Value payload);

// Decodes the bytes of `render-report.json`: one JSON value, white space around it only.
Result<ReplayIntegrityReport> parse_replay_integrity_report(std::string_view bytes);

// The form forwarded in `worker:complete`: {"has_summary_mismatch": bool}, nothing else.
json::Value to_json(const ReplayIntegrityReport& report);

} // namespace pylo
