/*
 * Converts between derived beatmap attributes, an in-memory map keyed by MD5, and the JSON file
 * that keeps that map between runs. Loading passes the file's bytes through a UTF-8 check and the
 * parser; saving serialises the map and replaces the file under a process-wide lock. In between,
 * entries are built from parsed beatmap info, looked up by normalised MD5 and turned back into
 * that info. The map operations hold no state of their own, so the file lock is the only thing
 * shared here.
 */
#include "osu/beatmap_cache.h"

#include "osu/osu_stable.h"
#include "osu/utf8.h"
#include "platform/fs.h"
#include "records/json.h"
#include "records/text.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <ctime>
#include <mutex>
#include <system_error>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;

// Drives the reading of one entry. A missing Required member fails the entry, and with it the
// whole cache, while a missing Optional one leaves the default of CachedBeatmapEntry. A new member
// marked Required therefore makes every cache file written before it count as damaged.
constexpr std::array<json::Field<CachedBeatmapEntry>, 15> kEntryFields{{
    json::field<&CachedBeatmapEntry::osu_path>("osuPath", json::Presence::Required),
    json::field<&CachedBeatmapEntry::beatmap_id>("beatmapId", json::Presence::Required),
    json::field<&CachedBeatmapEntry::beatmap_set_id>("beatmapSetId", json::Presence::Required),
    json::field<&CachedBeatmapEntry::artist>("artist", json::Presence::Required),
    json::field<&CachedBeatmapEntry::title>("title", json::Presence::Required),
    json::field<&CachedBeatmapEntry::difficulty_name>("difficultyName", json::Presence::Required),
    json::field<&CachedBeatmapEntry::key_count>("keyCount", json::Presence::Required),
    json::field<&CachedBeatmapEntry::long_note_count>("longNoteCount", json::Presence::Required),
    json::field<&CachedBeatmapEntry::normal_note_count>("normalNoteCount", json::Presence::Required),
    json::field<&CachedBeatmapEntry::hp>("hp", json::Presence::Optional),
    json::field<&CachedBeatmapEntry::cs>("cs", json::Presence::Optional),
    json::field<&CachedBeatmapEntry::od>("od", json::Presence::Optional),
    json::field<&CachedBeatmapEntry::bpm>("bpm", json::Presence::Optional),
    json::field<&CachedBeatmapEntry::duration_ms>("durationMs", json::Presence::Optional),
    json::field<&CachedBeatmapEntry::last_verified_at>("lastVerifiedAt", json::Presence::Required),
}};

// JSON has no form for infinities and NaN (the `.osu` parser lets them through for hp, cs, od and
// bpm); the writer would put null there, which the reader refuses, so that one such value would
// cost the whole cache at the next load. They are stored as 0.0, the value of a missing member.
json::Value finite_number(double d) {
    return json::Value(std::isfinite(d) ? d : 0.0);
}

// The member names must match kEntryFields letter for letter: a Required name spelt differently
// here would make the next load reject the file just written.
json::Value entry_to_json(const CachedBeatmapEntry& e) {
    json::Value v = json::Value::object();
    v.add("osuPath", e.osu_path)
        .add("beatmapId", e.beatmap_id)
        .add("beatmapSetId", e.beatmap_set_id)
        .add("artist", e.artist)
        .add("title", e.title)
        .add("difficultyName", e.difficulty_name)
        .add("keyCount", unsigned{e.key_count})
        .add("longNoteCount", e.long_note_count)
        .add("normalNoteCount", e.normal_note_count)
        .add("hp", finite_number(e.hp))
        .add("cs", finite_number(e.cs))
        .add("od", finite_number(e.od))
        .add("bpm", finite_number(e.bpm))
        .add("durationMs", e.duration_ms)
        .add("lastVerifiedAt", e.last_verified_at);
    return v;
}

// Serialises whole saves: the pipeline and the Songs cache tasks of different watcher runs save
// under different locks of their own.
std::mutex& cache_file_lock() {
    // Built on the first call, which C++ makes safe between threads, and the same object for each
    // later caller.
    static std::mutex lock;
    return lock;
}

} // namespace

std::optional<BeatmapCacheMap> parse_beatmap_cache(std::string_view text) {
    Result<json::Value> doc = json::parse(text);
    // The root must be an object: "{}" is a valid cache without entries, "[]" is none.
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    BeatmapCacheMap cache;
    cache.reserve(doc->as_object().size());
    for (const json::Member& member : doc->as_object()) {
        CachedBeatmapEntry entry;
        // One bad entry discards those already read, so a caller gets the complete content or
        // nothing. The key itself is not checked.
        if (!json::read_record(member.value, "CachedBeatmapEntry", kEntryFields, entry).ok())
            return std::nullopt;
        cache.insert_or_assign(member.key, std::move(entry)); // a repeated key: the later one wins
    }
    return cache;
}

std::string serialize_beatmap_cache(const BeatmapCacheMap& cache) {
    json::Value doc = json::Value::object();
    doc.as_object().reserve(cache.size());
    // An unordered map gives no fixed order, so equal maps may be written with their members in
    // different orders.
    for (const auto& [md5, entry] : cache)
        doc.add(md5, entry_to_json(entry));
    return json::to_pretty(doc);
}

Result<LoadedBeatmapCache> load_beatmap_cache(const ProjectPaths& paths) {
    std::error_code ec;
    (void)stdfs::status(paths.beatmap_cache_file, ec);
    // A missing file sets ec too, so a first run ends here with an empty, undamaged cache instead
    // of the read error below.
    if (ec) return LoadedBeatmapCache{};
    PYLO_TRY_ASSIGN(const std::string bytes, fs::read_file(paths.beatmap_cache_file));
    // Bytes that are not UTF-8 are damage like any other: the cache is rebuilt.
    std::optional<BeatmapCacheMap> parsed =
        text::is_valid_utf8(bytes) ? parse_beatmap_cache(bytes) : std::nullopt;
    if (!parsed) return LoadedBeatmapCache{BeatmapCacheMap{}, true};
    return LoadedBeatmapCache{std::move(*parsed), false};
}

Status save_beatmap_cache(const ProjectPaths& paths, const BeatmapCacheMap& cache) {
    PYLO_TRY(fs::create_dir_all(paths.data_dir));
    // Done before locking, so that other saves wait only for the file write. The lock does not
    // protect `cache`, which must stay unchanged during this call.
    const std::string bytes = serialize_beatmap_cache(cache);
    std::lock_guard guard(cache_file_lock());
    return fs::write_file_atomic(paths.beatmap_cache_file, bytes);
}

std::optional<CachedBeatmapEntry> lookup_cached_beatmap(const BeatmapCacheMap& cache, std::string_view md5) {
    const auto it = cache.find(normalize_md5_key(md5));
    if (it == cache.end()) return std::nullopt;
    // A copy, so the result stays valid after the caller releases its lock or the map changes.
    return it->second;
}

std::optional<std::pair<std::string, CachedBeatmapEntry>> cached_beatmap_entry(
    const BeatmapInfo& info, std::chrono::system_clock::time_point verified_at) {
    if (!text::is_valid_utf8(info.osu_path.native())) return std::nullopt;
    CachedBeatmapEntry entry;
    entry.osu_path = path_display_text(info.osu_path);
    entry.beatmap_id = info.beatmap_id;
    entry.beatmap_set_id = info.beatmap_set_id;
    entry.artist = info.artist;
    entry.title = info.title;
    entry.difficulty_name = info.version;
    entry.key_count = info.key_count;
    entry.long_note_count = info.long_note_count;
    entry.normal_note_count = info.normal_note_count;
    entry.hp = info.hp;
    entry.cs = info.cs;
    entry.od = info.od;
    entry.bpm = info.bpm;
    entry.duration_ms = info.duration_ms;
    entry.last_verified_at = rfc3339_utc_offset(verified_at);
    return std::pair(normalize_md5_key(info.md5), std::move(entry));
}

void insert_cached_beatmap(BeatmapCacheMap& cache, const BeatmapInfo& info,
                           std::chrono::system_clock::time_point verified_at) {
    auto keyed = cached_beatmap_entry(info, verified_at);
    // With no entry to store, the map stays as it was, including an older entry under the same
    // MD5.
    if (keyed) cache.insert_or_assign(std::move(keyed->first), std::move(keyed->second));
}

// Reverses cached_beatmap_entry except for the build time, which has no place in BeatmapInfo. The
// path survives the trip through text because only UTF-8 paths are stored. An infinite bpm comes
// back as it is from an entry still in memory, but as 0.0 once the entry has been saved and
// reloaded.
BeatmapInfo beatmap_info_from_cache_entry(std::string_view md5, const CachedBeatmapEntry& entry) {
    BeatmapInfo info;
    info.md5 = std::string(md5);
    info.artist = entry.artist;
    info.title = entry.title;
    info.version = entry.difficulty_name;
    info.osu_path = stdfs::path(entry.osu_path);
    info.beatmap_id = entry.beatmap_id;
    info.beatmap_set_id = entry.beatmap_set_id;
    info.hp = entry.hp;
    info.cs = entry.cs;
    info.od = entry.od;
    info.bpm = entry.bpm;
    info.long_note_count = entry.long_note_count;
    info.normal_note_count = entry.normal_note_count;
    info.duration_ms = entry.duration_ms;
    info.key_count = entry.key_count;
    return info;
}

std::string beatmap_path_key(const stdfs::path& path) {
    std::string key = path_display_text(path);
    // Bytes of multi-byte UTF-8 characters match neither test, so "É" and "é" stay different while
    // "A/B.osu" and "a\b.OSU" both become "a\b.osu".
    for (char& c : key) {
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Signed 64-bit nanoseconds reach from 1677 to 2262, so the year has four digits.
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates towards zero, so times before 1970 leave a negative remainder. At -250
    // ms, secs is 0 and frac -250,000,000; borrowing a second gives -1 and 750,000,000, printed as
    // 1969-12-31T23:59:59.750+00:00.
    if (frac < 0) {
        frac += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Fills the local tm, where plain gmtime would use a static one shared between threads.
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The coarsest unit that divides the fraction wins, and zero padding keeps its place value:
    // 250,000,000 ns gives ".250", 250,000 ns ".000250", 1 ns ".000000001".
    if (frac % 1'000'000 == 0) {
        if (frac != 0) out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
        out += fmt::format(".{:06}", frac / 1'000);
    } else {
        out += fmt::format(".{:09}", frac);
    }
    out += "+00:00";
    return out;
}

} // namespace pylo
