#pragma once
// What a benchmark will download and where it will put it, shown before the user starts one:
// the renderer, FFmpeg with FFprobe, the benchmark replay and mapset, each with its size when
// small probe requests (HEAD, or GET for the first byte) can tell it. Downloads no body and
// writes no file.

#include "base/error.h"
#include "platform/http_message.h"
#include "records/json.h"
#include "work/benchmark/benchmark_services.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

struct BenchmarkPlanItem {
    std::string name;
    std::string detail;
    std::optional<std::uint64_t> size_bytes; // none when unknown
    bool will_download = false;
    std::string status; // "local" or "download"
    bool operator==(const BenchmarkPlanItem&) const = default;
};

struct BenchmarkDownloadPlan {
    std::string install_path;
    std::optional<std::string> release_url;
    std::vector<BenchmarkPlanItem> items; // renderer, FFmpeg / FFprobe, replay, mapset
    std::uint64_t total_download_bytes = 0;
    bool operator==(const BenchmarkDownloadPlan&) const = default;
};

json::Value to_json(const BenchmarkPlanItem& item);
json::Value to_json(const BenchmarkDownloadPlan& plan);

// The total of a Content-Range value ("bytes 0-0/80000000"): the unsigned decimal after the
// last '/', trimmed, an optional '+'. None for a missing value, bytes outside tab and visible
// ASCII, an asterisk, 0 or an overflow.
std::optional<std::uint64_t> parse_content_range_total(std::optional<std::string_view> value);

// Content-Range's total, else Content-Length under the same rules, else none.
std::optional<std::uint64_t> remote_size_from_headers(const HttpHeaders& headers);

enum class ProbeMethod : std::uint8_t { Head, Get };
enum class ProbeRange : std::uint8_t { Whole, FirstByte };

// One probe request to a resolved address: the token only to the API base's origin, "Range:
// bytes=0-0" for FirstByte. Gives the response head; a GET's body is never read (the transfer
// ends once the head of a 2xx reply is in). A transport failure is kind Http.
boost::asio::awaitable<Result<HttpResponse>>
probe_remote_size(BenchmarkServices services, const std::string& token, std::string_view api_base,
                  const std::string& address, ProbeMethod method, ProbeRange range);

// Judges a probe's response (the service's own origin through the session's
// check_api_response, another origin's 400-599 as kind Http) and reads its size: a 206's
// Content-Range total, else a GET's non-zero announced length.
boost::asio::awaitable<Result<std::optional<std::uint64_t>>>
probe_remote_size_authorized(BenchmarkServices services, HttpResponse response, std::string_view api_base,
                             const std::string& address, ProbeMethod method);

// HEAD, then a first-byte GET, then a plain GET, until one gives a size (see the steps in the
// source). Errors: resolve_transfer_url's, transport failures, refused statuses.
boost::asio::awaitable<Result<std::optional<std::uint64_t>>>
probe_benchmark_asset_size(BenchmarkServices services, const std::string& token, std::string_view api_base,
                           std::string_view address);

// The whole plan. Errors: Auth "login required to run benchmark" without a session (before any
// request); the configuration's and the settings' errors; the renderer source's error when no
// renderer is installed either. Size probes that fail leave that size unknown.
boost::asio::awaitable<Result<BenchmarkDownloadPlan>> get_benchmark_download_plan(BenchmarkServices services);

} // namespace pylo
