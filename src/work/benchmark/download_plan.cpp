/*
 * Works out, item by item, what a benchmark would fetch and how large each part is, without
 * reading a resource's body. The plan builder needs a session first, then the configuration and
 * settings, then finds the renderer, probes the FFmpeg tools and sizes the replay and mapset. Size
 * requests go through one sender, which cuts a GET short at the response head; the functions above
 * it choose the method and range and turn the head into a size. An unknown size stays distinct
 * from a failure until the item is built, where both become an item without a size.
 */
#include "work/benchmark/download_plan.h"

#include "auth/api.h"
#include "bins/renderer_files.h"
#include "bins/renderer_install.h"
#include "bins/renderer_source.h"
#include "platform/download.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "tools/ffmpeg_discovery.h"
#include "tools/ffmpeg_probe.h"
#include "tools/render_platform.h"
#include "work/benchmark/benchmark_config.h"
#include "work/transfer_url.h"

#include <charconv>

namespace pylo {

namespace {

// Keeps the head of a 2xx reply and ends the transfer before its body, so that a probe never
// downloads the resource.
class HeadOnlySink final : public BodySink {
  public:
    // Keeps its own copy of the head, then refuses the transfer on purpose. The resulting error is
    // what the client's send reports, so a filled head_, not the send's result, is the sign that
    // the probe worked.
    Status open(const HttpResponse& head) override {
        head_ = head;
        return AppError::http("probe ends at the response head");
    }
    Status write(std::string_view) override { return ok(); }
    Status close() override { return ok(); }
    std::optional<HttpResponse>& head() { return head_; }

  private:
    std::optional<HttpResponse> head_;
};

// Accepts tab, space and visible ASCII. A DEL (0x7F) or a UTF-8 byte such as 0xC3 makes the whole
// value unusable, rather than being skipped.
bool header_value_allowed(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// Reads a positive decimal or gives none. "+42" gives 42, but "++42" and "-42" give none, because
// from_chars takes no sign for an unsigned type beyond the one '+' removed here. Zero counts as
// unknown, so a caller never gets a size of 0.
std::optional<std::uint64_t> parse_size_text(std::string_view t) {
    t = text::trim(t);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: from_chars would otherwise read "12abc" as 12. A number
    // beyond 64 bits sets ec and is refused too.
    if (ec != std::errc() || ptr != t.data() + t.size() || n == 0) return std::nullopt;
    return n;
}

// A request of the plan's own (the FFmpeg archive's size), without credentials.
boost::asio::awaitable<Result<HttpResponse>> send_probe(BenchmarkServices services, HttpRequest request) {
    std::shared_ptr<HeadOnlySink> sink;
    // Only a GET gets the sink, since a HEAD reply has no body to cut off.
    if (request.method == HttpMethod::Get) {
        sink = std::make_shared<HeadOnlySink>();
        request.with_sink(sink);
    }
    Result<HttpResponse> sent = co_await services.http().async_send(std::move(request));
    // Must come before looking at `sent`: after the sink has stopped a transfer, `sent` holds that
    // deliberate error, while the sink has the real head. Without a stored head, `sent` is passed
    // on as it is, be it a failure or a reply the sink was not opened for.
    if (sink && sink->head()) co_return std::move(*sink->head());
    co_return sent;
}

// Tries HEAD, and falls back to a first-byte GET only when the HEAD reply is not a success. A
// transport failure ends the attempt at once, and a successful HEAD without a usable size is not
// retried. Failures become none, so the plan goes on without this size.
boost::asio::awaitable<std::optional<std::uint64_t>> ffmpeg_archive_size(BenchmarkServices services) {
    const std::string url = services.endpoints().ffmpeg_archive_url;
    HttpRequest head = HttpRequest::get(url);
    head.method = HttpMethod::Head;
    Result<HttpResponse> h = co_await send_probe(services, std::move(head));
    if (!h.ok()) co_return std::nullopt;
    if (h->is_success()) co_return remote_size_from_headers(h->headers);
    HttpRequest ranged = HttpRequest::get(url);
    ranged.with_range(0, 0);
    Result<HttpResponse> g = co_await send_probe(services, std::move(ranged));
    if (!g.ok() || !g->is_success()) co_return std::nullopt;
    co_return remote_size_from_headers(g->headers);
}

// What the plan needs to know of the renderer, however it was found. The version is blank for a
// custom renderer, and release_url is filled only when the download source could be resolved.
struct RendererFacts {
    std::filesystem::path path;
    bool present = false;
    std::uint64_t size = 0;
    std::string version;
    std::string release_url;
};

// Looks in three places, in order: a custom renderer, which needs no network; the current download
// source; and, when that cannot be resolved, a renderer already installed. The first that answers
// decides. The lambdas capture this coroutine's locals by reference, which holds because each
// run_blocking is awaited before they go.
boost::asio::awaitable<Result<RendererFacts>> renderer_facts(BenchmarkServices services,
                                                             const AppConfig& settings) {
    const ProjectPaths& paths = services.paths();
    auto custom = co_await run_blocking(
        [&] { return custom_renderer_override(paths, settings.renderer_override_path); });
    if (custom) {
        RendererFacts f;
        f.path = *custom;
        f.present = true;
        std::error_code ec;
        const auto size = std::filesystem::file_size(*custom, ec);
        // An unreadable size is shown as 0 and does not fail the plan; the file still counts as
        // present.
        f.size = ec ? 0 : size;
        co_return f;
    }
    Result<RendererDownloadSource> source = co_await services.renderer_source();
    if (source.ok()) {
        RendererFacts f;
        f.path = renderer_exe_path(paths, source->manifest);
        // The file at the target path counts as present only if its hash matches the manifest. A
        // hash that cannot be computed counts as absent, so the plan then announces a download.
        f.present = co_await run_blocking(
            [&] { return file_matches_sha256(f.path, source->manifest.sha256).value_or(false); });
        f.size = source->manifest.size_bytes;
        f.version = source->manifest.version;
        f.release_url = source->release_url;
        co_return f;
    }
    auto installed = co_await run_blocking([&] { return find_installed_renderer(paths); });
    // With nothing installed to fall back on, the caller gets the reason the source could not be
    // resolved.
    if (!installed) co_return std::move(source).error();
    RendererFacts f;
    f.path = installed->exe;
    f.present = true;
    f.size = installed->manifest.size_bytes;
    f.version = installed->manifest.version;
    co_return f;
}

// Turns a failed probe into an unknown size, so one unreachable asset does not cost the user the
// whole plan. The item is marked as a download either way.
boost::asio::awaitable<BenchmarkPlanItem> asset_item(BenchmarkServices services, const std::string& token,
                                                     std::string_view api_base, std::string_view address,
                                                     std::string name, std::string detail) {
    Result<std::optional<std::uint64_t>> size =
        co_await probe_benchmark_asset_size(services, token, api_base, address);
    co_return BenchmarkPlanItem{std::move(name), std::move(detail), size.ok() ? *size : std::nullopt, true,
                                "download"};
}

} // namespace

json::Value to_json(const BenchmarkPlanItem& item) {
    return json::Value::object()
        .add("name", item.name)
        .add("detail", item.detail)
        .add("sizeBytes", item.size_bytes)
        .add("willDownload", item.will_download)
        .add("status", item.status);
}

json::Value to_json(const BenchmarkDownloadPlan& plan) {
    json::Value items = json::Value::array();
    for (const auto& item : plan.items)
        items.as_array().push_back(to_json(item));
    return json::Value::object()
        .add("installPath", plan.install_path)
        .add("releaseUrl", plan.release_url)
        .add("items", std::move(items))
        .add("totalDownloadBytes", plan.total_download_bytes);
}

std::optional<std::uint64_t> parse_content_range_total(std::optional<std::string_view> value) {
    if (!value || !header_value_allowed(*value)) return std::nullopt;
    std::string_view t = text::trim(*value);
    const std::size_t slash = t.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return parse_size_text(t.substr(slash + 1));
}

std::optional<std::uint64_t> remote_size_from_headers(const HttpHeaders& headers) {
    if (auto range = headers.get("Content-Range")) {
        if (auto total = parse_content_range_total(range)) return total;
    }
    if (auto length = headers.get("Content-Length")) {
        if (header_value_allowed(*length)) return parse_size_text(*length);
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<HttpResponse>>
probe_remote_size(BenchmarkServices services, const std::string& token, std::string_view api_base,
                  const std::string& address, ProbeMethod method, ProbeRange range) {
    HttpRequest request = HttpRequest::get(address);
    if (method == ProbeMethod::Head) request.method = HttpMethod::Head;
    if (is_same_origin(address, api_base)) request.with_bearer(token);
    if (range == ProbeRange::FirstByte) request.with_range(0, 0);
    co_return co_await send_probe(services, std::move(request));
}

// The status is judged before any header is read, so the length of another origin's error page is
// not taken for the asset's size. An empty Size is a success that says nothing was announced,
// which lets the caller try its next request.
boost::asio::awaitable<Result<std::optional<std::uint64_t>>>
probe_remote_size_authorized(BenchmarkServices services, HttpResponse response, std::string_view api_base,
                             const std::string& address, ProbeMethod method) {
    using Size = std::optional<std::uint64_t>;
    if (is_same_origin(address, api_base)) {
        PYLO_CO_TRY_ASSIGN(response, co_await services.check_api_response(std::move(response)));
    } else {
        PYLO_CO_TRY(check_status(response));
    }
    // Content-Range is read first because a 206's own length covers just the part sent: "bytes
    // 0-0/80000000" gives 80000000 here, not 1.
    if (response.status == 206) {
        if (auto total = parse_content_range_total(response.headers.get("Content-Range")))
            co_return Size(total);
    }
    // A HEAD reply announces no body of its own, so only a GET's length counts.
    if (method == ProbeMethod::Get && response.content_length && *response.content_length > 0)
        co_return Size(*response.content_length);
    co_return Size();
}

boost::asio::awaitable<Result<std::optional<std::uint64_t>>>
probe_benchmark_asset_size(BenchmarkServices services, const std::string& token, std::string_view api_base,
                           std::string_view address) {
    using Size = std::optional<std::uint64_t>;
    PYLO_CO_TRY_ASSIGN(const std::string url, resolve_transfer_url(address, api_base));

    PYLO_CO_TRY_ASSIGN(HttpResponse head, co_await probe_remote_size(services, token, api_base, url,
                                                                     ProbeMethod::Head, ProbeRange::Whole));
    // A 404 or 405 to HEAD may only mean that the server does not serve that method, so it leads
    // on to the GET. Other statuses are judged, and a refusal ends the probing with its error.
    if (head.status != 404 && head.status != 405) {
        PYLO_CO_TRY_ASSIGN(Size size, co_await probe_remote_size_authorized(
                                          services, std::move(head), api_base, url, ProbeMethod::Head));
        if (size) co_return size;
    }

    PYLO_CO_TRY_ASSIGN(
        HttpResponse first,
        co_await probe_remote_size(services, token, api_base, url, ProbeMethod::Get, ProbeRange::FirstByte));
    // A 416 is an answer, not a refusal: the requested byte lies outside the resource, and
    // Content-Range may still name the total. It skips the status check, which would fail it, and
    // ends the search even without a size.
    if (first.status == 416) co_return parse_content_range_total(first.headers.get("Content-Range"));
    PYLO_CO_TRY_ASSIGN(Size size, co_await probe_remote_size_authorized(services, std::move(first), api_base,
                                                                        url, ProbeMethod::Get));
    if (size) co_return size;

    // Last resort, for a server that gave no size to the ranged request. The sink still ends the
    // transfer at the head of a 2xx reply.
    PYLO_CO_TRY_ASSIGN(HttpResponse whole, co_await probe_remote_size(services, token, api_base, url,
                                                                      ProbeMethod::Get, ProbeRange::Whole));
    co_return co_await probe_remote_size_authorized(services, std::move(whole), api_base, url,
                                                    ProbeMethod::Get);
}

boost::asio::awaitable<Result<BenchmarkDownloadPlan>>
get_benchmark_download_plan(BenchmarkServices services) {
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> session, co_await services.fresh_session());
    if (!session) co_return AppError::auth("login required to run benchmark");
    const std::string token = std::move(*session);
    PYLO_CO_TRY_ASSIGN(BenchmarkConfigPayload config, co_await fetch_benchmark_config(services, token));
    PYLO_CO_TRY_ASSIGN(AppConfig settings, co_await services.load_settings());
    PYLO_CO_TRY_ASSIGN(RendererFacts renderer, co_await renderer_facts(services, settings));
    // The renderer lookup may have waited on the network, so the settings are read again; the API
    // base and the FFmpeg build below follow this second read.
    PYLO_CO_TRY_ASSIGN(settings, co_await services.load_settings());
    const std::string api_base = trim_trailing_slashes(settings.api_url);

    BenchmarkDownloadPlan plan;
    const std::string renderer_path = display_path(renderer.path);
    if (renderer.present) {
        // The size is shown for information; with will_download false it stays out of the total.
        plan.items.push_back({"Pylo renderer", fmt::format("Already available at {}", renderer_path),
                              renderer.size, false, "local"});
    } else {
        plan.items.push_back(
            {"Pylo renderer",
             fmt::format("Version {} from GitHub Releases to {}", renderer.version, renderer_path),
             renderer.size, true, "download"});
    }

    // The FFmpeg the renderer needs: the Windows build beside a Windows renderer (downloaded when
    // missing), the system's for a native one (never downloaded).
    const FfmpegBuild build = ffmpeg_build_for(co_await run_blocking(
        [&] { return renderer_platform_for_setting(services.paths(), settings.renderer_override_path); }));
    const ToolProbe ffmpeg = co_await services.probe_tool("ffmpeg", build);
    const ToolProbe ffprobe = co_await services.probe_tool("ffprobe", build);
    const std::string note =
        co_await run_blocking([&] { return ffmpeg_tools_note(services.paths(), build, ffmpeg, ffprobe); });
    const std::string name = build == FfmpegBuild::System ? "FFmpeg / FFprobe (system)" : "FFmpeg / FFprobe";
    // Starts as a download of unknown size, and the branches below correct it. Both tools must
    // pass their probe to count as local; if either fails, a non-system build is planned as one
    // archive.
    BenchmarkPlanItem tools{name, note, std::nullopt, true, "download"};
    if (ffmpeg.ok && ffprobe.ok) {
        const std::uint64_t sum = ffmpeg.size.value_or(0) + ffprobe.size.value_or(0);
        // A sum of 0 means neither tool's size is known, so size_bytes stays none.
        if (sum > 0) tools.size_bytes = sum;
        tools.will_download = false;
        tools.status = "local";
    } else if (build == FfmpegBuild::System) {
        tools.will_download = false;
        tools.status = "local";
    } else {
        tools.size_bytes = co_await ffmpeg_archive_size(services);
    }
    plan.items.push_back(std::move(tools));

    // The built-in address stands in only when the configuration has no replay address.
    plan.items.push_back(co_await asset_item(
        services, token, api_base, config.replay_url.value_or(std::string(kDefaultBenchmarkReplayUrl)),
        "Benchmark replay", "Temporary .osr replay used only for the benchmark"));
    plan.items.push_back(co_await asset_item(
        services, token, api_base, config.mapset_url.value_or(std::string(kDefaultBenchmarkMapsetUrl)),
        "Benchmark mapset", "Temporary .osz mapset used only for the benchmark render"));

    // Unknown sizes add 0, so the total can be lower than the real download. A missing renderer of
    // 80000000 bytes, local FFmpeg, a replay of unknown size and a mapset of 5000000 give
    // 85000000.
    for (const auto& item : plan.items)
        if (item.will_download) plan.total_download_bytes += item.size_bytes.value_or(0);
    plan.install_path = renderer_path;
    if (!text::is_blank(renderer.release_url)) plan.release_url = renderer.release_url;
    co_return plan;
}

} // namespace pylo
