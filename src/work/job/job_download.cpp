/*
 * Fetches one input file of a render job, either decoded from a base64 `data:` URL or streamed
 * from a server to disk. download_job_input tries the inline form first, then resolves the address
 * and repeats run_attempt, which races the request against the cancel flag and a deadline for the
 * response head. A sink checks the limits while the body arrives, and the shared budget grows only
 * once a file is written. Whether an error is retried depends on its kind and code and partly on
 * its message text, so some wordings steer the control flow.
 */
#include "work/job/job_download.h"

#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "records/job_assignment.h"
#include "records/text.h"
#include "state/redact.h"
#include "work/transfer_url.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;

// Standard alphabet, padding required, nothing stray.
std::optional<std::string> decode_base64_strict(std::string_view in) {
    // An empty input passes and decodes to an empty string; the caller decides what that means.
    if (in.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + k];
            // Padding may stand only in the last two places of the last group: "QQ==" decodes to
            // "A", while "Q===" fails because value('=') is -1.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt; // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, the first character highest: "TWFu" gives 19, 22, 5, 46
        // and n = 0x4D616E, "Man". "QR==" gives 0x411000, whose low 16 bits are not zero, so it is
        // refused.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // Bits that the padding leaves over must be zero.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(n >> 16));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

// Only the haystack is lowered, so an upper-case letter in `needle` would never match.
bool contains_ci(std::string_view haystack, std::string_view needle) {
    return text::to_lower_ascii(haystack).find(needle) != std::string::npos;
}

AppError io_failure(std::string_view what, const stdfs::path& path, int err) {
    return AppError::io(fmt::format("{} {}: {} (os error {})", what, path.string(), std::strerror(err), err));
}

// Takes an error_code so that a missing file or a failed removal neither throws nor replaces the
// error being returned.
void remove_quietly(const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove(p, ec);
}

// Streams one attempt's body into the target file under the limits. Runs on the transfer's
// thread; the attempt reads `written` once the request has returned.
class JobInputSink final : public BodySink {
public:
    JobInputSink(stdfs::path path, std::uint64_t limit, TransferBudget budget, std::shared_ptr<std::atomic<bool>> head)
        : path_(std::move(path)), limit_(limit), budget_(budget), head_(std::move(head)) {}

    Status open(const HttpResponse& response) override {
        // Set before anything here can fail: the flag means that a head arrived, and it keeps
        // head_deadline from ending the attempt during a long body.
        head_->store(true);
        // A declared length over the limits ends the transfer before a file is created. Without
        // that header, write() alone enforces them.
        if (response.content_length) PYLO_TRY(charge_transfer_budget(*response.content_length, limit_, budget_));
        if (const int err = file_.open(path_); err != 0) return io_failure("failed to create", path_, err);
        return ok();
    }

    Status write(std::string_view piece) override {
        // Tested before the addition, since an unsigned sum would wrap to a small total and pass
        // the limit check.
        if (written_ > UINT64_MAX - piece.size()) return AppError::invalid_input("download size overflow");
        const std::uint64_t total = written_ + piece.size();
        // The file's running total is checked, as the budget counts only earlier files. With a
        // limit of 100 and 90 written, a piece of 20 makes 110 and is refused before it reaches
        // the disk.
        PYLO_TRY(charge_transfer_budget(total, limit_, budget_));
        if (const int err = file_.write(piece); err != 0) return io_failure("failed to write", path_, err);
        written_ = total;
        return ok();
    }

    Status close() override {
        // The last data may fail only when the file is closed, so this result counts as much as
        // that of a write.
        if (const int err = file_.close(); err != 0) return io_failure("failed to flush", path_, err);
        return ok();
    }

    void abort() noexcept override {
        (void)file_.close();
        remove_quietly(path_);
    }

    std::uint64_t written() const { return written_; }

private:
    stdfs::path path_;
    std::uint64_t limit_;
    // A copy: a transfer that lost a race may still run briefly after its job let go.
    const TransferBudget budget_;
    // Shared with head_deadline, which polls it while the transfer's thread sets it; hence atomic.
    std::shared_ptr<std::atomic<bool>> head_;
    fs::OutputFile file_;
    std::uint64_t written_ = 0;
};

// Completes once `limit` has passed without a response head; never after the head came.
awaitable<void> head_deadline(std::shared_ptr<std::atomic<bool>> head, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!head->load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return;
        // The sink only sets a flag and wakes nobody, so this polls every 100 ms at most; with 30
        // ms left it sleeps just 30 ms.
        co_await sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    // Returning here would win the race in run_attempt and be taken for a time-out. This wait ends
    // when the race cancels its losers.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

struct AttemptOutcome {
    Result<std::uint64_t> bytes;
    bool cancelled = false;
};

awaitable<AttemptOutcome> run_attempt(TaskServices services, const std::string& url, const stdfs::path& path,
                                      std::uint64_t limit, const TransferBudget& budget,
                                      const JobCancelReceiver& cancel, std::chrono::milliseconds head_limit) {
    using namespace asio::experimental::awaitable_operators;
    // New for each attempt: a head seen by an earlier one must not switch off this deadline, and
    // the byte count starts at zero.
    auto head = std::make_shared<std::atomic<bool>>(false);
    auto sink = std::make_shared<JobInputSink>(path, limit, budget, head);
    HttpRequest request = HttpRequest::get(url);
    request.with_sink(sink);
    // The first to finish wins and the others are cancelled. The index follows the order of the
    // operands: 0 is the response, 1 the cancel, 2 the deadline.
    auto raced = co_await (services.http().async_send(std::move(request)) || wait_for_cancel(cancel) ||
                           head_deadline(head, head_limit));
    if (raced.index() == 1) {
        remove_quietly(path);
        co_return AttemptOutcome{render_cancelled_error(), true};
    }
    // is_retryable_download_error searches for this text, so changing it would stop the retries
    // after a time-out.
    if (raced.index() == 2) co_return AttemptOutcome{AppError::process("download timed out"), false};
    Result<HttpResponse> response = std::move(std::get<0>(raced));
    if (!response.ok()) co_return AttemptOutcome{response.error(), false};
    if (Status status = check_status(*response); !status.ok()) co_return AttemptOutcome{status.error(), false};
    if (sink->written() == 0) {
        remove_quietly(path);
        co_return AttemptOutcome{AppError::invalid_input("downloaded file is empty"), false};
    }
    co_return AttemptOutcome{sink->written(), false};
}

} // namespace

// is_render_cancelled tests the kind and code set here, not the text; the two must change
// together.
AppError render_cancelled_error() {
    return AppError::process(std::string(kRenderCancelledText)).with_code(AppError::Code::Cancelled);
}

bool is_render_cancelled(const AppError& error) { return error.has(AppError::Kind::Process, AppError::Code::Cancelled); }

// `cancel` is held by reference and must outlive the returned awaitable.
awaitable<void> wait_for_cancel(const JobCancelReceiver& cancel) { co_await cancel.wait(); }

Result<std::optional<std::string>> decode_data_url_asset(std::string_view url) {
    const std::string_view t = text::trim(url);
    // An ok result without a value means "not a data URL", which sends the caller on to the HTTP
    // path; a broken data URL is an error instead.
    if (t.size() < 5 || !t.starts_with("data:")) return std::optional<std::string>{};
    const std::size_t comma = t.find(',');
    if (comma == std::string_view::npos) return AppError::invalid_input("invalid data URL asset payload");
    std::string_view header = t.substr(0, comma);
    bool base64 = false;
    // Walks the header's parts between semicolons. For "data:image/png;base64,QUJD" they are
    // "data:image/png" and "base64"; the second sets the flag, and finding no further semicolon
    // ends the loop.
    while (true) {
        const std::size_t semi = header.find(';');
        if (text::iequals_ascii(header.substr(0, semi), "base64")) base64 = true;
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    if (!base64) return AppError::invalid_input("data URL assets must be base64 encoded");
    std::optional<std::string> bytes = decode_base64_strict(text::trim(t.substr(comma + 1)));
    if (!bytes) return AppError::invalid_input("invalid base64 data URL asset");
    return bytes;
}

Result<std::uint64_t> charge_transfer_budget(std::uint64_t size, std::uint64_t limit, const TransferBudget& budget) {
    if (size > limit)
        return AppError::invalid_input(fmt::format("transfer exceeds file size limit ({} > {} bytes)", size, limit));
    if (budget.used_bytes > UINT64_MAX - size) return AppError::invalid_input("transfer budget overflow");
    // Example: with 700 of 800 bytes used, a file of 150 may fit its own limit but makes a total
    // of 850 and is refused.
    const std::uint64_t total = budget.used_bytes + size;
    if (total > budget.limit_bytes)
        return AppError::invalid_input(
            fmt::format("transfer exceeds total job size limit ({} > {} bytes)", total, budget.limit_bytes));
    return total;
}

bool is_retryable_download_error(const AppError& error) {
    const std::string& m = error.message();
    switch (error.kind()) {
    case AppError::Kind::Process:
        for (std::string_view t : {"download timed out", "connection reset", "connection closed", "socket", "tls", "dns"})
            if (contains_ci(m, t)) return true;
        return false;
    case AppError::Kind::InvalidInput:
        // Must equal the text set in run_attempt. Other errors of this kind, such as an exceeded
        // limit, are final.
        return m == "downloaded file is empty";
    case AppError::Kind::Http:
        switch (error.code()) {
        case AppError::Code::HttpStatus: {
            const int status = error.http_status();
            return status == 429 || (status >= 500 && status <= 599);
        }
        case AppError::Code::Transport:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

awaitable<Result<std::uint64_t>> download_job_input(TaskServices services, std::string url, stdfs::path path,
                                                    std::string api_base, std::uint64_t limit,
                                                    TransferBudget& budget, const JobCancelReceiver& cancel,
                                                    JobDownloadTimings timings) {
    PYLO_CO_TRY_ASSIGN(std::optional<std::string> inline_bytes, decode_data_url_asset(url));
    if (inline_bytes) {
        // Checked before anything is written; the returned total is dropped, and used_bytes grows
        // only after the write succeeded.
        PYLO_CO_TRY(charge_transfer_budget(inline_bytes->size(), limit, budget));
        if (inline_bytes->empty()) co_return AppError::invalid_input("downloaded file is empty");
        // Capturing by reference works because this coroutine stays suspended, with its locals
        // alive, until the blocking work is done.
        const int err = co_await run_blocking([&path, &inline_bytes] {
            fs::OutputFile out;
            int failed = out.open(path);
            if (failed == 0) failed = out.write(*inline_bytes);
            const int closed = out.close();
            // The first error wins; a failed close counts only when opening and writing worked.
            return failed != 0 ? failed : closed;
        });
        if (err != 0) co_return io_failure("failed to write", path, err);
        budget.used_bytes += inline_bytes->size();
        co_return static_cast<std::uint64_t>(inline_bytes->size());
    }

    // Resolved once, outside the loop, so an address that cannot be resolved is not retried.
    PYLO_CO_TRY_ASSIGN(std::string resolved, resolve_transfer_url(url, api_base));
    std::chrono::milliseconds delay = timings.first_retry_delay;
    // The exit is tested after an attempt, so there is at least one, and a max_attempts of 1 means
    // no retry.
    for (int attempt = 1;; ++attempt) {
        AttemptOutcome outcome =
            co_await run_attempt(services, resolved, path, limit, budget, cancel, timings.head_limit);
        if (outcome.bytes.ok()) {
            // Charged once per finished file; failed attempts cost the job nothing.
            budget.used_bytes += *outcome.bytes;
            co_return *outcome.bytes;
        }
        // run_attempt has already removed the file in this case.
        if (outcome.cancelled) co_return outcome.bytes.error();
        const AppError error = outcome.bytes.error();
        const bool retry = is_retryable_download_error(error);
        remove_quietly(path);
        if (!retry || attempt >= timings.max_attempts) co_return error;
        // Names the coming attempt: with the defaults, the first failure logs "2/4 in 2s".
        services.log(fmt::format("Input download failed; retrying {}/{} in {}s: {}", attempt + 1,
                                 timings.max_attempts,
                                 std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
                                 redact_secrets(error.display())));
        using namespace asio::experimental::awaitable_operators;
        // Racing the pause against the flag lets a cancelled job end without sitting out the
        // delay.
        auto waited = co_await (sleep_for(delay) || wait_for_cancel(cancel));
        if (waited.index() == 1) co_return render_cancelled_error();
        // The defaults wait 2, 4 and 8 s before attempts 2, 3 and 4; a fifth would wait 15 s
        // instead of 16.
        delay = std::min(delay * 2, timings.max_retry_delay);
    }
}

awaitable<Result<std::optional<std::string>>>
download_intro_asset(TaskServices services, const JobAssignment& job, std::optional<std::string> url,
                     stdfs::path path, std::string api_base, TransferBudget& budget,
                     const JobCancelReceiver& cancel, JobDownloadTimings timings) {
    if (!url || text::is_blank(*url)) co_return std::optional<std::string>{};
    Result<std::uint64_t> fetched = co_await download_job_input(
        services, text::trimmed(*url), path, std::move(api_base), kIntroImageLimit, budget, cancel, timings);
    if (fetched.ok()) {
        const std::string name = path.filename().string();
        if (name.empty() || !text::is_valid_utf8(name)) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(name);
    }
    // A cancel has to go up as an error, or the job would carry on as if it merely had no image.
    if (is_render_cancelled(fetched.error())) co_return fetched.error();
    services.log(
        fmt::format("Intro asset download skipped for job {}: {}", job.id, fetched.error().display()));
    co_return std::optional<std::string>{};
}

} // namespace pylo
