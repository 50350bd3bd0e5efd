/*
 * Decodes a render job from the service and the renderer's integrity report, and writes that
 * report back out. The job reader is table driven and relies on the smaller readers here for its
 * render mode, resolution and intro user. A job event enters through deserialize_job_assignment,
 * which merges repeated keys before the strict record reader sees them.
 */
#include "records/job_assignment.h"

namespace pylo {

namespace {

// Reading and writing share this table, so the text of a mode reads back as the same mode. A new
// enumerator needs a row here and a larger array size.
constexpr std::array<json::Variant<WorkerRenderMode>, 2> kRenderModes{{
    {"REPLAY", WorkerRenderMode::Replay},
    {"AUTOPLAY", WorkerRenderMode::Autoplay},
}};

using json::kNullable;
using json::kRequired;

} // namespace

std::string_view render_mode_text(WorkerRenderMode mode) { return json::enum_text(kRenderModes, mode); }

Status read(const json::Value& v, WorkerRenderMode& out) { return json::read_enum(v, kRenderModes, out); }

Status read(const json::Value& v, WorkerResolution& out) {
    using R = WorkerResolution;
    // The members are 32-bit unsigned, so a negative number, a fraction or 4294967296 fails in the
    // number reader, while 0 passes.
    static constexpr std::array fields{
        json::field<&R::width>("width", kRequired),
        json::field<&R::height>("height", kRequired),
        json::field<&R::fps>("fps", kRequired),
    };
    return json::read_record(v, "WorkerResolution", fields, out);
}

Status read(const json::Value& v, IntroUserAssignment& out) {
    using I = IntroUserAssignment;
    static constexpr std::array fields{
        json::field<&I::avatar_url>("avatarUrl", kNullable),
        json::field<&I::country_code>("countryCode", kNullable),
        json::field<&I::flag_url>("flagUrl", kNullable),
        json::field<&I::team_badge_url>("teamBadgeUrl", kNullable),
    };
    return json::read_record(v, "IntroUserAssignment", fields, out);
}

Status read(const json::Value& v, JobAssignment& out) {
    using J = JobAssignment;
    // Six keys are required: id, renderMode, the two output keys, maxOutputSizeBytes and
    // resolution. The others fill optionals, so a consumer can tell a value not given from a zero
    // or false. autoplayMods and hudConfig use free_field because they hold JSON of no fixed
    // shape.
    static constexpr std::array fields{
        json::field<&J::id>("id", kRequired),
        json::field<&J::attempt_id>("attemptId", kNullable),
        json::field<&J::attempt_number>("attemptNumber", kNullable),
        json::field<&J::render_mode>("renderMode", kRequired),
        json::field<&J::replay_url>("replayUrl", kNullable),
        json::field<&J::replay_extension>("replayExtension", kNullable),
        json::field<&J::beatmap_url>("beatmapUrl", kNullable),
        json::field<&J::beatmap_extension>("beatmapExtension", kNullable),
        json::field<&J::mapset_url>("mapsetUrl", kNullable),
        json::field<&J::mapset_extension>("mapsetExtension", kNullable),
        json::field<&J::difficulty_index>("difficultyIndex", kNullable),
        json::free_field<&J::autoplay_mods>("autoplayMods", kNullable),
        json::field<&J::skin_url>("skinUrl", kNullable),
        json::field<&J::skin_extension>("skinExtension", kNullable),
        json::field<&J::output_upload_url>("outputUploadUrl", kRequired),
        json::field<&J::output_storage_key>("outputStorageKey", kRequired),
        json::field<&J::max_output_size_bytes>("maxOutputSizeBytes", kRequired),
        json::field<&J::max_render_duration_ms>("maxRenderDurationMs", kNullable),
        json::free_field<&J::hud_config>("hudConfig", kNullable),
        json::field<&J::bg_opacity>("bgOpacity", kNullable),
        json::field<&J::scroll_speed>("scrollSpeed", kNullable),
        json::field<&J::motion_blur_percent>("motionBlurPercent", kNullable),
        json::field<&J::background_blur_percent>("backgroundBlurPercent", kNullable),
        json::field<&J::background_video_enabled>("backgroundVideoEnabled", kNullable),
        json::field<&J::render_intro_enabled>("renderIntroEnabled", kNullable),
        json::field<&J::storyboard_enabled>("storyboardEnabled", kNullable),
        json::field<&J::skin_animations_enabled>("skinAnimationsEnabled", kNullable),
        json::field<&J::combo_images_enabled>("comboImagesEnabled", kNullable),
        json::field<&J::music_volume>("musicVolume", kNullable),
        json::field<&J::hitsound_volume>("hitsoundVolume", kNullable),
        json::field<&J::intro_user>("introUser", kNullable),
        json::field<&J::resolution>("resolution", kRequired),
    };
    // Stops the build when a row is added or dropped without this count being changed. It counts
    // the rows only, so a struct member without a row still compiles and keeps its default.
    static_assert(fields.size() == 32);
    return json::read_record(v, "JobAssignment", fields, out);
}

Status read(const json::Value& v, ReplayIntegrityReport& out) {
    using R = ReplayIntegrityReport;
    // The key is in snake case, unlike the camel case keys of the job, and to_json below writes
    // the same spelling.
    static constexpr std::array fields{
        json::field<&R::has_summary_mismatch>("has_summary_mismatch", kRequired),
    };
    return json::read_record(v, "ReplayIntegrityReport", fields, out);
}

// Without the merge, a payload with id given twice would fail as a duplicate field. free_value
// works at every depth, so repeats inside resolution or introUser are settled too. It also sorts
// the keys, which does not matter here because members are matched by name.
Result<JobAssignment> deserialize_job_assignment(json::Value payload) {
    // The event's text may repeat a key; a parsed map keeps the last value, and so do we.
    json::Value merged = json::free_value(payload);
    JobAssignment job;
    PYLO_TRY(read(merged, job));
    return job;
}

Result<ReplayIntegrityReport> parse_replay_integrity_report(std::string_view bytes) {
    return json::from_text<ReplayIntegrityReport>(bytes);
}

json::Value to_json(const ReplayIntegrityReport& report) {
    return json::Value::object().add("has_summary_mismatch", report.has_summary_mismatch);
}

} // namespace pylo
