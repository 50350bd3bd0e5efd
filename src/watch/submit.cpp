/*
 * Sends one replay with its packed beatmap set to the service and turns the answer into a Status.
 * submit_local_replay packs the folder, uploads the form built by local_replay_form, deletes the
 * archive and passes the answer to parse_submit_response, which records an accepted render or
 * builds an error text from the refusal. The order matters: the archive has to exist until sending
 * has ended, and it is deleted before the transfer's result is looked at, so failed uploads are
 * cleaned up too.
 */
#include "watch/submit.h"

#include "auth/api.h"
#include "auth/session.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/json.h"
#include "records/text.h"
#include "state/app_handle.h"
#include "state/log.h"
#include "state/managed_state.h"
#include "watch/mapset_pack.h"
#include "watch/outcomes.h"

#include <system_error>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// The job id of an accepted submission: the top-level `jobId` when the object has that key
// (whatever it holds), else `data.jobId`; only a non-empty string counts.
std::optional<std::string> submitted_job_id(const json::Value& body) {
    const json::Value* id = nullptr;
    if (const json::Value* top = body.is_object() ? body.find("jobId") : nullptr) {
        // A top-level key with an unusable value still shuts out the nested one: {"jobId": 7,
        // "data": {"jobId": "a1"}} yields no id, while {"data": {"jobId": "a1"}} yields a1.
        id = top;
    } else if (const json::Value* data = body.find("data"); data && data->is_object()) {
        id = data->find("jobId");
    }
    if (id && id->is_string() && !id->as_string().empty()) return id->as_string();
    return std::nullopt;
}

// The service's message in a refused answer: `error.message`, else the top-level `message`.
std::optional<std::string> refusal_message(std::string_view body) {
    auto parsed = json::parse(body);
    // A body that is not a JSON object gives no message; the caller then falls back to the status
    // and the raw text.
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    // An `error` that is a plain string, or an object without a string message, does not end the
    // search; the top-level message is tried next.
    if (const json::Value* error = parsed->find("error"); error && error->is_object()) {
        if (const json::Value* m = error->find("message"); m && m->is_string()) return m->as_string();
    }
    if (const json::Value* m = parsed->find("message"); m && m->is_string()) return m->as_string();
    return std::nullopt;
}

} // namespace

MultipartBody local_replay_form(const LocalReplaySubmission& s, const stdfs::path& archive) {
    MultipartBody form;
    form.parts.push_back(FormFile{"replay", s.replay_path, s.file_name, "application/octet-stream"});
    // The upload carries a name made from the title, not the archive's own name on disk; the title
    // is sanitized because it becomes a file name.
    form.parts.push_back(FormFile{"mapset", archive, sanitize_mapset_name(s.beatmap_title) + ".osz",
                                  "application/octet-stream"});
    form.parts.push_back(FormText{"beatmapMd5", s.summary.beatmap_md5});
    form.parts.push_back(FormText{"replayOriginalName", s.file_name});
    std::string skin = text::trimmed(s.skin_id);
    // The test runs before the move, so a skin id of blanks is sent as "default" and " neon " as
    // "neon".
    form.parts.push_back(FormText{"skinId", skin.empty() ? std::string("default") : std::move(skin)});
    form.parts.push_back(FormText{"resolution", std::string(to_text(s.resolution))});
    if (s.preset_id) {
        std::string preset = text::trimmed(*s.preset_id);
        if (!preset.empty()) form.parts.push_back(FormText{"presetId", std::move(preset)});
    }
    if (s.summary.beatmap_id > 0)
        form.parts.push_back(FormText{"beatmapId", std::to_string(s.summary.beatmap_id)});
    if (s.summary.beatmap_set_id > 0)
        form.parts.push_back(FormText{"beatmapSetId", std::to_string(s.summary.beatmap_set_id)});
    return form;
}

awaitable<Status> submit_local_replay(AppHandle& app, LocalReplaySubmission s) {
    const ProjectPaths paths = app.state().paths;
    // A packing error ends the call here, before anything is logged or sent.
    PYLO_CO_TRY_ASSIGN(stdfs::path archive, co_await run_blocking([&paths, &s] {
                           return package_local_mapset_osz(paths, s.beatmap, s.songs_dir);
                       }));
    push_log(app, fmt::format("Auto render using local replay and mapset from Songs for {} ({})",
                              s.beatmap_title, s.reason));

    HttpRequest request = HttpRequest::post(service_url(s.api_url, "/client/local-replay"));
    // The form refers to the replay and the archive by path, so neither may be removed while the
    // request is being sent.
    request.with_bearer(s.access_token).with_multipart(local_replay_form(s, archive)).with_cancel(s.cancel);
    // A failed transfer is not returned at once: the archive has to be deleted first, also after a
    // cancelled upload.
    Result<HttpResponse> sent = co_await app.state().http_client->async_send(std::move(request));

    // The archive (as large as the mapset) goes on the blocking pool, as every file operation does.
    const std::error_code ec = co_await run_blocking([&archive] {
        std::error_code removed;
        // This overload reports an error instead of throwing it, and a file that is already gone
        // is not an error. A failed removal is only logged and does not change the result of the
        // submission.
        stdfs::remove(archive, removed);
        return removed;
    });
    if (ec)
        push_log(app, fmt::format("Failed to remove temporary local mapset archive {}: {}", archive.string(),
                                  fs::os_error_text(ec.value())));
    if (!sent.ok()) co_return std::move(sent).error();
    co_return co_await parse_submit_response(std::move(sent).value(), app, kLocalReplayRequestPath,
                                             std::move(s.beatmap_title), std::move(s.base_detail));
}

awaitable<Status> parse_submit_response(HttpResponse response, AppHandle& app, std::string_view request_path,
                                        std::string beatmap_title, std::string base_detail) {
    if (response.status == 401) {
        Result<HttpResponse> checked = co_await check_api_response(app, std::move(response));
        if (!checked.ok()) co_return std::move(checked).error();
        // Even when the check succeeds the submission was refused and is not sent again here, so
        // the caller gets an error and must retry.
        co_return AppError::auth("session refreshed; retry the action");
    }
    if (response.is_success()) {
        auto parsed = json::parse(response.body);
        // The status alone decides acceptance. A body that cannot be parsed is replaced by an
        // empty value, so the render is still recorded as started, only without a job id.
        const json::Value body = parsed.ok() ? std::move(parsed).value() : json::Value();
        const std::optional<std::string> job_id = submitted_job_id(body);
        std::string detail = job_id ? fmt::format("{} | Render job {}.", base_detail, *job_id)
                                    : fmt::format("{} | Upload accepted.", base_detail);
        co_await run_blocking([&] {
            // The title is passed by reference because the log line below still needs it; the
            // detail is moved, as this is its last use.
            record_auto_renderer_event(app, beatmap_title, beatmap_title, std::move(detail), kOutcomeStarted,
                                       kKindRender);
        });
        push_log(app, fmt::format("Auto render started for {}", beatmap_title));
        co_return ok();
    }
    const std::string status = status_display(response.status);
    // The service's own words come before the special text for 404: a 404 with {"message":
    // "unknown preset"} ends in "unknown preset", and only a 404 without a message is reported as
    // an unavailable endpoint. For other statuses the trimmed body is used, then the status alone.
    if (auto message = refusal_message(response.body))
        co_return AppError::process(
            fmt::format("auto-render submit failed ({} {}): {}", request_path, status, *message));
    if (response.status == 404)
        co_return AppError::process(
            fmt::format("auto-render submit endpoint is unavailable on the current backend ({} returned 404)",
                        request_path));
    const std::string_view trimmed = text::trim(response.body);
    if (!trimmed.empty())
        co_return AppError::process(
            fmt::format("auto-render submit failed ({} {}): {}", request_path, status, trimmed));
    co_return AppError::process(fmt::format("auto-render submit failed ({} {})", request_path, status));
}

} // namespace pylo
