/*
 * Turns the intro, HUD and autoplay parts of a job into JSON files on disk. The intro and HUD
 * writers first settle each image or font as a file in the job folder, recording its path in a
 * JSON value; all three then hand their value to one routine that sorts, measures and writes it.
 * Both fetching writers draw on the same SideFileContext, so their downloads share one transfer
 * budget and one cancel flag. The JSON comes last, so it is written only after the fetches it
 * depends on have finished.
 */
#include "work/job/side_files.h"

#include "platform/fs.h"
#include "platform/runtime.h"
#include "records/text.h"
#include "work/job/job_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pylo {

namespace {

namespace stdfs = std::filesystem;
using boost::asio::awaitable;

// Rebuilds the value recursively. Arrays keep their order, since position carries meaning there;
// only object members are reordered. {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
json::Value sorted_copy(const json::Value& value) {
    if (value.is_array()) {
        json::Array out;
        out.reserve(value.as_array().size());
        for (const json::Value& v : value.as_array())
            out.push_back(sorted_copy(v));
        return json::Value(std::move(out));
    }
    if (!value.is_object()) return value;
    json::Object out;
    for (const json::Member& m : value.as_object()) {
        // Repeats are merged before the sort: std::sort is not stable, so afterwards it could not
        // be told which of two equal keys came last.
        auto same =
            std::find_if(out.begin(), out.end(), [&](const json::Member& o) { return o.key == m.key; });
        if (same != out.end())
            same->value = sorted_copy(m.value);
        else
            out.push_back(json::Member{m.key, sorted_copy(m.value)});
    }
    std::sort(out.begin(), out.end(),
              [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value(std::move(out));
}

// A text value that is not blank, trimmed.
std::optional<std::string> non_blank_text(const json::Value* v) {
    // The null test lets callers pass the result of find() directly; a missing member, a number
    // and a blank text all count as absent.
    if (!v || !v->is_string() || text::is_blank(v->as_string())) return std::nullopt;
    return text::trimmed(v->as_string());
}

// Erases all members with this key, so a repeated one cannot survive. The value must already be
// known to be an object.
void remove_key(json::Value& object, std::string_view key) {
    json::Object& members = object.as_object();
    members.erase(
        std::remove_if(members.begin(), members.end(), [&](const json::Member& m) { return m.key == key; }),
        members.end());
}

// A new member may simply go at the end, because the document is sorted when it is written.
void set_key(json::Value& object, std::string_view key, std::string value) {
    if (json::Value* v = object.find(key))
        *v = json::Value(std::move(value));
    else
        object.add(std::string(key), json::Value(std::move(value)));
}

// An error while looking counts as "not there", so the callers fall back to the URL instead of
// failing.
bool exists_quietly(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::exists(p, ec);
}

// Unlike non_blank_text, this keeps blank text and outer spaces; making a usable name of them is
// left to sanitize_file_stem.
std::optional<std::string> text_of(const json::Value* v) {
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
}

Status make_folder(const stdfs::path& p) {
    std::error_code ec;
    stdfs::create_directories(p, ec);
    // Tests the error code and not the return value, which is also false when the folder already
    // exists.
    if (ec)
        return AppError::io(
            fmt::format("failed to create {}: {} (os error {})", p.string(), ec.message(), ec.value()));
    return ok();
}

// Only an integer 4 counts, whether held as signed or unsigned; the text "4" does not, and such a
// document is written without localising.
bool is_version_four(const json::Value& doc) {
    if (!doc.is_object()) return false;
    const json::Value* version = doc.find("version");
    if (!version) return false;
    if (version->type() == json::Type::Unsigned) return version->as_unsigned() == 4;
    if (version->type() == json::Type::Signed) return version->as_signed() == 4;
    return false;
}

// Moves the elements one by one into a new list, leaving out those that may not be used. After an
// early error the old list holds moved-from elements, so the caller must discard the document, as
// write_hud_config does.
awaitable<Status> localise_assets(SideFileContext& c, json::Value& assets) {
    const stdfs::path dir = c.folder / "hud-assets";
    PYLO_CO_TRY(make_folder(dir));
    json::Array kept;
    json::Array& list = assets.as_array();
    for (std::size_t index = 0; index < list.size(); ++index) {
        json::Value element = std::move(list[index]);
        if (!element.is_object()) {
            kept.push_back(std::move(element));
            continue;
        }
        const std::optional<std::string> address = non_blank_text(element.find("url"));
        const std::optional<std::string> local = non_blank_text(element.find("path"));
        const bool local_inside = local && path_lies_inside(*local, c.folder);
        bool fetch = false;
        // An embedded image is always written out to a file, even when the element also names a
        // usable local path.
        if (address && address->starts_with("data:")) {
            fetch = true;
        } else if (!address) {
            // Only a local path: one outside the job folder is never handed to the renderer.
            if (local && !local_inside) continue;
        } else {
            // An ordinary URL is skipped only when the element's path lies in the job folder and
            // the file exists. An outside or missing path is replaced below by the downloaded
            // file's path.
            fetch = !(local_inside && exists_quietly(*local));
        }
        if (fetch) {
            const std::string stem =
                sanitize_file_stem(text_of(element.find("id")), fmt::format("asset-{}", index));
            // The index is the position in the incoming list, so two assets with the same id get
            // different files. The third element with stem "logo" and kind "gif" becomes
            // hud-2-logo.gif.
            const stdfs::path file = dir / fmt::format("hud-{}-{}{}", index, stem, image_extension(element));
            Result<std::uint64_t> got = co_await download_job_input(
                c.services, *address, file, c.api_base, kHudImageLimit, c.budget, c.cancel, c.timings);
            // One failed image fails the whole HUD step, unlike the intro card, which can go
            // without an image.
            if (!got.ok()) co_return got.error();
            set_key(element, "path", file.string());
            // The data: URL holds the whole image, which would otherwise stay in hud-config.json
            // and count towards its size limit. An ordinary URL is kept.
            if (address->starts_with("data:")) remove_key(element, "url");
        }
        kept.push_back(std::move(element));
    }
    list = std::move(kept);
    co_return ok();
}

// Edits the fonts in place and handles the three path and URL pairs of each one separately. A font
// is never dropped from the list; at most a slot loses its path.
awaitable<Status> localise_fonts(SideFileContext& c, json::Value& fonts) {
    static constexpr std::pair<std::string_view, std::string_view> kSlots[] = {
        {"path", "url"}, {"normalPath", "normalUrl"}, {"boldPath", "boldUrl"}};
    const stdfs::path dir = c.folder / "hud-fonts";
    PYLO_CO_TRY(make_folder(dir));
    json::Array& list = fonts.as_array();
    for (std::size_t index = 0; index < list.size(); ++index) {
        json::Value& element = list[index];
        if (!element.is_object()) continue;
        const std::string stem =
            sanitize_file_stem(text_of(element.find("id")), fmt::format("font-{}", index));
        for (const auto& [path_key, url_key] : kSlots) {
            std::optional<std::string> local = non_blank_text(element.find(path_key));
            const std::optional<std::string> address = non_blank_text(element.find(url_key));
            bool outside = false;
            if (local && !path_lies_inside(*local, c.folder)) {
                // A file of this PC outside the job folder counts as absent.
                local.reset();
                // Remembered because local is now empty, while the element still holds the outside
                // path that has to be removed.
                outside = true;
            }
            if (!local && !address) {
                if (outside) remove_key(element, path_key);
                continue;
            }
            // The slot key is part of the name, so the normal and bold files of one font do not
            // overwrite each other: index 0, stem "main" and a .ttf source give
            // hud-font-0-main-boldPath.ttf.
            const stdfs::path destination = dir / fmt::format("hud-font-{}-{}-{}{}", index, stem, path_key,
                                                              font_extension(local ? local : address));
            std::optional<std::string> result;
            // An existing local file wins over the URL. A missing one is fetched if there is a
            // URL; without one, the slot stays as it was.
            if (local && exists_quietly(*local)) {
                if (stdfs::path(*local) == destination) {
                    result = *local;
                } else {
                    const stdfs::path source = *local;
                    // The captured references stay valid because both paths live in the coroutine
                    // frame, which waits here for the copy's status.
                    Status copied = co_await run_blocking(
                        [&source, &destination] { return fs::copy_file(source, destination); });
                    if (!copied.ok())
                        co_return AppError::io(fmt::format("failed to copy {} to {}: {}", source.string(),
                                                           destination.string(), copied.error().message()));
                    result = destination.string();
                }
            } else if (address) {
                Result<std::uint64_t> got =
                    co_await download_job_input(c.services, *address, destination, c.api_base, kHudFontLimit,
                                                c.budget, c.cancel, c.timings);
                if (!got.ok()) co_return got.error();
                result = destination.string();
            } else if (outside) {
                remove_key(element, path_key);
            }
            if (result) {
                // Once the file is in place the slot's URL goes, leaving the local path as its
                // only source.
                set_key(element, path_key, *result);
                remove_key(element, url_key);
            }
        }
    }
    co_return ok();
}

} // namespace

std::string side_file_json(const json::Value& value) {
    return json::to_pretty(sorted_copy(value));
}

// Takes its arguments by value, so they live in the coroutine frame for as long as the write runs.
awaitable<Status> write_json_file_capped(std::string name, stdfs::path path, json::Value value,
                                         std::uint64_t limit) {
    const std::string bytes = side_file_json(value);
    // Measured on the final text, before the file is opened. The limit itself is still allowed:
    // with 524288, that many bytes pass and 524289 are refused.
    if (bytes.size() > limit)
        co_return AppError::invalid_input(
            fmt::format("{} exceeds allowed size ({} > {} bytes)", name, bytes.size(), limit));
    auto write = [&]() -> Status {
        fs::OutputFile out;
        int err = out.open(path);
        if (err == 0) err = out.write(bytes);
        // Closes even after a failed open or write, but keeps the first error. An error from the
        // close itself is reported too, as it can mean that the data was not stored.
        if (const int closed = out.close(); err == 0) err = closed;
        if (err != 0) {
            return AppError::io(
                fmt::format("failed to write {}: {} (os error {})", path.string(), std::strerror(err), err));
        }
        return ok();
    };
    co_return co_await run_blocking(write);
}

// " de " gives "DE", while "DEU" and "D1" give none. The length is counted in bytes, so a single
// two-byte letter passes that test and is refused by the A to Z check.
std::optional<std::string> normalize_country_code(const std::optional<std::string>& text) {
    if (!text || text::is_blank(*text)) return std::nullopt;
    std::string code = text::trimmed(*text);
    for (char& ch : code)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (code.size() != 2) return std::nullopt;
    for (char ch : code)
        if (ch < 'A' || ch > 'Z') return std::nullopt;
    return code;
}

// Puts the slash in itself, so the base should not end with one.
std::string country_flag_url(std::string_view flag_base, std::string_view code) {
    return fmt::format("{}/{}.png", flag_base, text::to_lower_ascii(code));
}

// A flag URL that is not blank wins without a look at the country code; an invalid code gives no
// flag.
std::optional<std::string> intro_flag_url(std::string_view flag_base, const IntroUserAssignment& intro) {
    if (intro.flag_url && !text::is_blank(*intro.flag_url)) return text::trimmed(*intro.flag_url);
    if (auto code = normalize_country_code(intro.country_code)) return country_flag_url(flag_base, *code);
    return std::nullopt;
}

// mime_type is read only when mimeType is missing altogether. A type not listed here falls through
// to kind, so "image/png" with kind "gif" gives ".gif".
std::string image_extension(const json::Value& asset) {
    const json::Value* mime = asset.find("mimeType");
    if (!mime) mime = asset.find("mime_type");
    if (mime && mime->is_string()) {
        const std::string m = text::to_lower_ascii(mime->as_string());
        if (m == "image/jpeg" || m == "image/jpg") return ".jpg";
        if (m == "image/webp") return ".webp";
        if (m == "image/gif") return ".gif";
    }
    const json::Value* kind = asset.find("kind");
    if (kind && kind->is_string() && text::to_lower_ascii(kind->as_string()) == "gif") return ".gif";
    return ".png";
}

// The query is cut first, so "fonts/Main.TTF?v=2" gives ".ttf". An unlisted extension, or none,
// gives ".woff2".
std::string font_extension(const std::optional<std::string>& source) {
    if (!source) return ".woff2";
    const std::string_view s = *source;
    const std::string_view before_query = s.substr(0, s.find('?'));
    const std::string ext = text::to_lower_ascii(stdfs::path(std::string(before_query)).extension().string());
    if (ext == ".ttf" || ext == ".otf" || ext == ".ttc") return ext;
    return ".woff2";
}

// Compares whole path components, not text, so /jobs/12 is not inside /jobs/1, and /jobs/7/../8/a
// counts as lying in /jobs/8. weakly_canonical also accepts paths whose last parts do not exist
// yet. A path that cannot be resolved counts as outside.
bool path_lies_inside(const stdfs::path& path, const stdfs::path& folder) {
    std::error_code ec;
    const stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
    if (ec) return false;
    const stdfs::path f = stdfs::weakly_canonical(stdfs::absolute(folder, ec), ec);
    if (ec) return false;
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue; // a trailing separator
        if (pi == p.end() || *pi != *fi) return false;
    }
    // The folder matched in full; at least one further component is needed, so the folder itself
    // is not inside itself.
    for (; pi != p.end(); ++pi)
        if (!pi->empty()) return true;
    return false;
}

// Fetches avatar, flag and badge in turn and records a path only for those that arrived. An error
// from a fetch ends the step before any manifest is written.
awaitable<Result<std::optional<stdfs::path>>> write_intro_user(SideFileContext& c) {
    const JobAssignment& job = c.job;
    if (job.render_intro_enabled == false || !job.intro_user) co_return std::optional<stdfs::path>{};
    const IntroUserAssignment& intro = *job.intro_user;
    const std::string flag_base = c.services.endpoints().flag_image_base_url;
    // Autoplay replaces the user's country and flag with fixed ones and drops the avatar; the team
    // badge still comes from the intro data.
    const bool autoplay = job.render_mode == WorkerRenderMode::Autoplay;
    const std::optional<std::string> code =
        autoplay ? std::optional<std::string>("EC") : normalize_country_code(intro.country_code);
    std::optional<std::string> flag_address;
    if (autoplay)
        flag_address = country_flag_url(flag_base, "EC");
    else
        flag_address = intro_flag_url(flag_base, intro);
    std::optional<std::string> avatar_address;
    if (!autoplay) avatar_address = intro.avatar_url;

    const stdfs::path avatar_file =
        c.folder / ("intro-avatar" + normalize_file_extension(avatar_address, ".png"));
    const stdfs::path flag_file = c.folder / ("intro-flag" + normalize_file_extension(flag_address, ".png"));
    const stdfs::path badge_file =
        c.folder / ("intro-team-badge" + normalize_file_extension(intro.team_badge_url, ".png"));

    json::Value manifest = json::Value::object();
    Result<std::optional<std::string>> avatar = co_await download_intro_asset(
        c.services, job, avatar_address, avatar_file, c.api_base, c.budget, c.cancel, c.timings);
    if (!avatar.ok()) co_return avatar.error();
    // The first star opens the Result, the second the optional: a successful but empty result
    // means that the image was left out.
    if (*avatar) manifest.add("avatar_path", **avatar);
    // Recorded whether or not the flag image arrives, so a valid code alone is enough for a
    // manifest.
    if (code) manifest.add("country_code", *code);
    Result<std::optional<std::string>> flag = co_await download_intro_asset(
        c.services, job, flag_address, flag_file, c.api_base, c.budget, c.cancel, c.timings);
    if (!flag.ok()) co_return flag.error();
    if (*flag) manifest.add("flag_path", **flag);
    Result<std::optional<std::string>> badge = co_await download_intro_asset(
        c.services, job, intro.team_badge_url, badge_file, c.api_base, c.budget, c.cancel, c.timings);
    if (!badge.ok()) co_return badge.error();
    if (*badge) manifest.add("team_badge_path", **badge);

    if (manifest.as_object().empty()) co_return std::optional<stdfs::path>{};
    const stdfs::path path = c.folder / "intro-user.json";
    Status written = co_await write_json_file_capped("Intro user manifest", path, std::move(manifest),
                                                     kIntroManifestLimit);
    if (!written.ok()) co_return written.error();
    co_return std::optional<stdfs::path>(path);
}

awaitable<Result<stdfs::path>> write_hud_config(SideFileContext& c, const json::Value& hud_config) {
    // The localisers rewrite paths and URLs, so they work on a copy and the job's own
    // configuration stays unchanged.
    json::Value copy = hud_config;
    if (is_version_four(copy)) {
        if (json::Value* assets = copy.find("assets"); assets && assets->is_array()) {
            Status done = co_await localise_assets(c, *assets);
            if (!done.ok()) co_return done.error();
        }
        if (json::Value* fonts = copy.find("fonts"); fonts && fonts->is_array()) {
            Status done = co_await localise_fonts(c, *fonts);
            if (!done.ok()) co_return done.error();
        }
    }
    const stdfs::path path = c.folder / "hud-config.json";
    Status written = co_await write_json_file_capped("HUD config", path, std::move(copy), kHudConfigLimit);
    if (!written.ok()) co_return written.error();
    co_return path;
}

awaitable<Result<stdfs::path>> write_autoplay_mods(const JobAssignment& job, stdfs::path path) {
    // A job without mods still gets a file, holding an empty object.
    json::Value value = job.autoplay_mods ? *job.autoplay_mods : json::Value::object();
    Status written =
        co_await write_json_file_capped("Autoplay mods config", path, std::move(value), kAutoplayModsLimit);
    if (!written.ok()) co_return written.error();
    co_return path;
}

} // namespace pylo
