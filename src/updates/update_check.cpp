/*
 * Decides whether a release counts as an update and remembers the answer. Version texts are parsed
 * into SemVer and ranked by core numbers, pre-release and build parts; when the texts are equal,
 * the source commits decide. check_client_update fetches the release and describe_client_update
 * turns it into the reported record. ClientUpdateCheck sits on top: it runs one lookup at a time,
 * shares its result with callers that waited, and keeps successes longer than failures.
 */
#include "updates/update_check.h"

#include "records/endpoints.h"
#include "records/text.h"
#include "state/managed_state.h"

#include <algorithm>
#include <compare>

#ifndef PYLO_CLIENT_VERSION
// A build that defines no version of its own reports this one, and releases are then ranked
// against it.
#define PYLO_CLIENT_VERSION "0.1.13"
#endif
#ifndef PYLO_SOURCE_COMMIT
#define PYLO_SOURCE_COMMIT ""
#endif

namespace pylo {

namespace {

using boost::asio::awaitable;

// An empty text is not a number, so empty parts such as the middle of "1..3" fail wherever this is
// used.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Keeps empty parts: "1." gives "1" and "", and an empty text gives one empty part. The callers
// depend on this to reject stray dots.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::optional<std::uint64_t> parse_core_number(std::string_view s) {
    // Leading zeros are refused, so "0" is accepted and "01" is not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits
        // and gives the 64-bit maximum, while a digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Digit strings of any length by numeric value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Zeros alone strip to an empty text, so "0" and "000" are equal. After stripping, the longer
    // text is the larger number: "007" against "12" compares 1 digit with 2. Texts of equal length
    // then rank character by character, so no number can overflow.
    auto strip = [](std::string_view s) {
        std::size_t i = s.find_first_not_of('0');
        return i == std::string_view::npos ? std::string_view{} : s.substr(i);
    };
    std::string_view x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // A version without a pre-release ranks above the same version with one.
    if (a.empty() || b.empty()) return b.size() <=> a.size();
    // The first differing part decides. Numbers compare by value, so rc.2 ranks below rc.10, and a
    // number ranks below a text with letters. If the shared parts are equal, the longer list is
    // higher.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool an = all_digits(a[i]), bn = all_digits(b[i]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (an && bn)
            o = compare_numeric(a[i], b[i]);
        else if (an != bn)
            o = an ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            o = a[i].compare(b[i]) <=> 0;
        if (o != 0) return o;
    }
    return a.size() <=> b.size();
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // The opposite of the pre-release rule: a version with build parts ranks above the same
    // version without them.
    if (a.empty() || b.empty()) return a.size() <=> b.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool an = all_digits(a[i]), bn = all_digits(b[i]);
        std::strong_ordering o = std::strong_ordering::equal;
        if (an && bn) {
            o = compare_numeric(a[i], b[i]);
            // Equal values: the one written with more leading zeros ranks higher.
            if (o == 0) o = a[i].size() <=> b[i].size();
        } else if (an != bn) {
            o = an ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            o = a[i].compare(b[i]) <=> 0;
        }
        if (o != 0) return o;
    }
    return a.size() <=> b.size();
}

// Build parts take part in the order, so 1.2.3+2 is newer than 1.2.3+1 and is offered as an
// update.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto o = a.major <=> b.major; o != 0) return o;
    if (auto o = a.minor <=> b.minor; o != 0) return o;
    if (auto o = a.patch <=> b.patch; o != 0) return o;
    if (auto o = compare_pre_release(a.pre_release, b.pre_release); o != 0) return o;
    return compare_build(a.build, b.build);
}

} // namespace

std::string_view current_client_version() { return PYLO_CLIENT_VERSION; }
std::string_view build_source_commit() { return PYLO_SOURCE_COMMIT; }

// Trims first, then drops each leading lower-case "v", so " v1.2.3" becomes "1.2.3". A capital "V"
// stays, and such a version does not parse.
std::string strip_version_prefix(std::string_view version) {
    std::string_view s = text::trim(version);
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return std::string(s);
}

std::optional<SemVer> parse_release_version(std::string_view version) {
    const std::string stripped = strip_version_prefix(version);
    std::string_view s = stripped;
    SemVer v;
    // The build part is cut off before the search for "-", because it may contain dashes itself:
    // "1.2.3+a-b" has the build part "a-b" and no pre-release.
    if (std::size_t plus = s.find('+'); plus != std::string_view::npos) {
        v.build = split_dots(s.substr(plus + 1));
        if (!std::all_of(v.build.begin(), v.build.end(), [](const std::string& i) { return is_identifier(i); }))
            return std::nullopt;
        s = s.substr(0, plus);
    }
    // Only the first dash separates, so "1.2.3-rc-1.2" has the pre-release parts "rc-1" and "2".
    if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
        v.pre_release = split_dots(s.substr(dash + 1));
        for (const std::string& id : v.pre_release) {
            if (!is_identifier(id)) return std::nullopt;
            // Numeric pre-release parts may not have leading zeros, unlike build parts, where "01"
            // is accepted.
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        }
        s = s.substr(0, dash);
    }
    std::vector<std::string> core = split_dots(s);
    if (core.size() != 3) return std::nullopt;
    auto major = parse_core_number(core[0]), minor = parse_core_number(core[1]), patch = parse_core_number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// True means the release should be offered. A higher version is enough; with both versions
// readable, a different text that is not higher gives false, so 1.2.0 is not replaced by 1.1.9. If
// either cannot be parsed, a difference in text gives true.
bool compare_versions(std::string_view current, std::string_view latest, std::string_view latest_commit,
                      std::string_view build_commit) {
    std::optional<SemVer> cur = parse_release_version(current);
    std::optional<SemVer> lat = parse_release_version(latest);
    if (cur && lat && compare_semver(*lat, *cur) > 0) return true;
    // Versions that are not both comparable count as different releases when their texts are.
    if (strip_version_prefix(current) != strip_version_prefix(latest)) return !(cur && lat);
    std::string_view commit = text::trim(build_commit);
    // Reached with equal version texts. Without a build commit there is nothing to compare, so no
    // update is reported.
    if (commit.empty()) return false;
    std::string_view latest_trimmed = text::trim(latest_commit);
    // Commits are compared whole, ignoring letter case, so a shortened hash counts as different
    // from its full form.
    return latest_trimmed.size() != commit.size() || !text::iequals_ascii(latest_trimmed, commit);
}

bool compare_versions(std::string_view current, std::string_view latest, std::string_view latest_commit) {
    return compare_versions(current, latest, latest_commit, build_source_commit());
}

ClientUpdateInfo describe_client_update(const ClientRelease& release, std::string_view current_version,
                                        std::string_view build_commit) {
    ClientUpdateInfo info;
    info.current_version = std::string(current_version);
    info.latest_version = strip_version_prefix(release.manifest.version);
    info.latest_commit = text::trimmed(release.manifest.client_commit);
    // install_client_update compares the same release fields, so with the running build's version
    // and commit an offer made here is also accepted there.
    info.update_available = compare_versions(current_version, info.latest_version, info.latest_commit, build_commit);
    info.release_url = release.release_url;
    info.download_url = release.installer_asset.browser_download_url;
    info.asset_name = release.installer_asset.name;
    info.size_bytes = release.manifest.size_bytes;
    info.sha256 = release.manifest.sha256;
    info.published_at = release.published_at;
    // A blank commit is not copied, so current_commit keeps its initial state.
    if (!text::is_blank(build_commit)) info.current_commit = std::string(build_commit);
    return info;
}

json::Value to_json(const ClientUpdateInfo& info) {
    json::Value out = json::Value::object();
    out.add("currentVersion", info.current_version)
        .add("latestVersion", info.latest_version)
        .add("updateAvailable", info.update_available)
        .add("releaseUrl", info.release_url)
        .add("downloadUrl", info.download_url)
        .add("assetName", info.asset_name)
        .add("sizeBytes", info.size_bytes)
        .add("sha256", info.sha256)
        .add("publishedAt", info.published_at)
        .add("currentCommit", info.current_commit)
        .add("latestCommit", info.latest_commit);
    return out;
}

awaitable<Result<ClientUpdateInfo>> check_client_update(ManagedState& state) {
    PYLO_CO_TRY_ASSIGN(ClientRelease release,
                       co_await fetch_latest_client_release(state.http_client, state.endpoints.github_api_base_url));
    co_return describe_client_update(release, current_client_version(), build_source_commit());
}

} // namespace pylo

namespace pylo {

// Kept accepts a remembered answer; other lookups ask again, but may share one that finished while
// they waited. mutex_ guards the fields and is released before each co_await, while lookup_lock_
// is held across the network request.
awaitable<Result<ClientUpdateInfo>> ClientUpdateCheck::answer(ManagedState& state, UpdateLookup lookup) {
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(mutex_);
        if (lookup == UpdateLookup::Kept)
            if (std::optional<Result<ClientUpdateInfo>> kept = kept_answer_locked()) co_return std::move(*kept);
        // Noted before waiting so that a newer result can be recognised. If two calls both note 3
        // and the first finishes its lookup, the count is 4 and the second returns that result
        // without another request.
        seen = lookups_;
    }
    AsyncMutex::Guard running = co_await lookup_lock_.lock();
    {
        // A lookup that ended while this call waited is as new as one started now.
        std::lock_guard lock(mutex_);
        if (lookup == UpdateLookup::Kept)
            if (std::optional<Result<ClientUpdateInfo>> kept = kept_answer_locked()) co_return std::move(*kept);
        if (lookups_ != seen && last_) co_return *last_;
        // Set under mutex_, so Kept callers arriving during the request do not receive the older
        // failure.
        looking_ = true;
    }
    Result<ClientUpdateInfo> info = co_await check_client_update(state);
    // Declared after the lookup guard, so mutex_ is released first and the next call in line finds
    // all the fields updated.
    std::lock_guard lock(mutex_);
    looking_ = false;
    ++lookups_;
    last_ = info;
    last_at_ = std::chrono::steady_clock::now();
    // A failure leaves the earlier success in place, and Kept callers go on receiving it.
    if (info.ok()) kept_ = *info;
    co_return info;
}

// The caller must hold mutex_. The success is tested first, so it is returned even while a new
// lookup runs or after a later failure.
std::optional<Result<ClientUpdateInfo>> ClientUpdateCheck::kept_answer_locked() const {
    // A success stands for the run (a failed "Check again" after it leaves it kept); a failure
    // stands for its while.
    if (kept_) return Result<ClientUpdateInfo>(*kept_);
    // While a lookup runs, the caller waits for its newer word.
    if (last_ && !looking_ && std::chrono::steady_clock::now() - last_at_ < failure_kept_) return *last_;
    return std::nullopt;
}

// Gives the page from the last successful lookup, or none before the first success. It starts no
// lookup itself, and the text is copied while mutex_ is held.
std::optional<std::string> ClientUpdateCheck::release_page() const {
    std::lock_guard lock(mutex_);
    if (!kept_) return std::nullopt;
    return kept_->release_url;
}

} // namespace pylo
