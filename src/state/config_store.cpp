/*
 * Loads, repairs, creates and stores the settings record kept as JSON in config.json. The public
 * entry points that touch that file take one process-wide lock and then call the *_unlocked
 * helpers, which expect it to be held. A load can also write: a missing file is created from an
 * older client's settings or the defaults, and an existing one is stored again when a repair
 * changed it. Saves go through save_unlocked, which merges in what the old file held and advances
 * a counter that readers can compare without the lock.
 */
#include "state/config_store.h"

#include "platform/folders.h"
#include "platform/runtime.h"
#include "platform/fs.h"
#include "records/text.h"
#include "state/managed_state.h"
#include "state/secrets.h"
#include "state/service_url.h"

#include <atomic>
#include <charconv>
#include <mutex>

namespace pylo {

namespace {

// Guards the settings file's read-repair-write and load-change-save sequences of the whole
// process. Held only for file work.
std::mutex& settings_lock() {
    static std::mutex m;
    return m;
}

// Written under the settings lock; atomic so that it can be read without it.
std::atomic<std::uint64_t> stores{0};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Loops because a file may begin with more than one mark; text without any comes back unchanged.
std::string_view strip_byte_order_marks(std::string_view text) {
    while (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    return text;
}

bool path_exists(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st);
}

Result<std::string> read_utf8_file(const std::filesystem::path& p) {
    PYLO_TRY_ASSIGN(std::string bytes, fs::read_file(p));
    if (!text::is_valid_utf8(bytes)) return AppError::io("stream did not contain valid UTF-8");
    return bytes;
}

// Replaces every string `resolution` member by its canonical text; true when one changed.
bool repair_resolution(json::Value& value) {
    if (!value.is_object()) return false;
    bool changed = false;
    for (json::Member& m : value.as_object()) {
        if (m.key != "resolution" || !m.value.is_string()) continue;
        std::string_view canonical = to_text(parse_legacy_resolution(m.value.as_string()));
        // Only a differing text counts as a change, so a file that is already canonical is not
        // rewritten on each load.
        if (m.value.as_string() != canonical) {
            m.value = json::Value(canonical);
            changed = true;
        }
    }
    return changed;
}

// The result tells the loader to save: an id that was not stored would be a new one at the next
// load.
bool assign_machine_id_if_blank(AppConfig& config) {
    if (!text::is_blank(config.machine_id)) return false;
    config.machine_id = text::new_uuid_v4();
    return true;
}

// Adds to `written` each member of `stored` that it lacks, and does the same within the objects
// that both hold under one key: what the record does not know stays where it was.
void keep_unknown_members(json::Value& written, const json::Value& stored) {
    // Anything but a pair of objects keeps the written value whole, arrays included. With
    // {"a":1,"b":{"c":2,"d":3}} stored and {"a":5,"b":{"c":4}} written, the outcome is
    // {"a":5,"b":{"c":4,"d":3}}. A known member that to_json left out would therefore come back
    // with its stored value.
    if (!written.is_object() || !stored.is_object()) return;
    for (const json::Member& m : stored.as_object()) {
        if (json::Value* known = written.find(m.key)) keep_unknown_members(*known, m.value);
        else written.add(m.key, m.value);
    }
}

// The settings as they stand in config.json, none when the file does not read as JSON.
std::optional<json::Value> stored_settings_value(const ProjectPaths& paths) {
    Result<std::string> content = fs::read_file(paths.config_file);
    if (!content.ok() || !text::is_valid_utf8(content.value())) return std::nullopt;
    Result<json::Value> parsed = json::parse(strip_byte_order_marks(content.value()));
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed).value();
}

// Members the record does not know (what a newer version stored) are carried over from the file
// being replaced.
Status save_unlocked(const ProjectPaths& paths, const AppConfig& config) {
    PYLO_TRY(fs::create_dir_all(paths.config_dir));
    json::Value written = to_json(config);
    // Must run before the write below replaces the file it reads. A missing or unparsable file
    // does not stop the save; there is just nothing to carry over.
    if (std::optional<json::Value> stored = stored_settings_value(paths)) keep_unknown_members(written, *stored);
    PYLO_TRY(fs::write_file_atomic(paths.config_file, json::to_pretty(written)));
    // Reached only after the write succeeded, so a failed save is not counted.
    stores.fetch_add(1, std::memory_order_relaxed);
    return ok();
}

// A file that cannot be read, is not UTF-8 or does not parse ends the load with an error before
// anything is written: it is never replaced by defaults.
Result<AppConfig> load_existing_unlocked(const ProjectPaths& paths, const ServiceEndpoints& endpoints) {
    PYLO_TRY_ASSIGN(std::string content, read_utf8_file(paths.config_file));
    PYLO_TRY_ASSIGN(json::Value value, json::parse(strip_byte_order_marks(content)));
    // Comes before read(), so the record is built from the canonical text and not from an older
    // spelling.
    bool changed = repair_resolution(value);
    AppConfig config;
    PYLO_TRY(read(value, config));
    changed |= assign_machine_id_if_blank(config);
    // The secret store decides this flag, whatever the file says; a difference here does not by
    // itself cause a save.
    PYLO_TRY_ASSIGN(config.discord.webhook_set, secret_stored(paths, SecretKind::DiscordWebhook));
    // `|=` still makes the call when `changed` is already true; a short-circuiting `||` would skip
    // the pinning.
    changed |= pin_service_urls(config, endpoints);
    if (changed) PYLO_TRY(save_unlocked(paths, config));
    return config;
}

Result<AppConfig> create_unlocked(const ProjectPaths& paths, const ServiceEndpoints& endpoints) {
    std::optional<AppConfig> imported;
    if (auto legacy = legacy_config_file()) imported = import_legacy_config(*legacy, endpoints);
    // Defaults serve both when no older file is found and when the one found cannot be imported.
    AppConfig config = imported ? std::move(*imported) : default_app_config(endpoints);
    assign_machine_id_if_blank(config);
    (void)pin_service_urls(config, endpoints);
    PYLO_TRY(save_unlocked(paths, config));
    return config;
}

Result<AppConfig> load_unlocked(const ProjectPaths& paths, const ServiceEndpoints& endpoints) {
    if (path_exists(paths.config_file)) return load_existing_unlocked(paths, endpoints);
    return create_unlocked(paths, endpoints);
}

// The last member with the key, as a map of the older client would see it.
const json::Value* last_member(const json::Value& object, std::string_view key) {
    // `object` must be a JSON object, which callers check first; the pointer leads into it and
    // lives no longer than it does.
    const json::Value* found = nullptr;
    for (const json::Member& m : object.as_object())
        if (m.key == key) found = &m.value;
    return found;
}

} // namespace

Result<AppConfig> load_config(const ProjectPaths& paths, const ServiceEndpoints& endpoints) {
    expect_off_io_thread("load_config");
    std::lock_guard guard(settings_lock());
    return load_unlocked(paths, endpoints);
}

// Stores the record as given. A caller that loaded it earlier would overwrite what others stored
// in between; modify_config keeps load and save under one lock.
Status save_config(const ProjectPaths& paths, const AppConfig& config) {
    expect_off_io_thread("save_config");
    std::lock_guard guard(settings_lock());
    return save_unlocked(paths, config);
}

Result<AppConfig> modify_config(const ProjectPaths& paths, const ServiceEndpoints& endpoints,
                                const std::function<Status(AppConfig&)>& change) {
    expect_off_io_thread("modify_config");
    std::lock_guard guard(settings_lock());
    PYLO_TRY_ASSIGN(AppConfig config, load_unlocked(paths, endpoints));
    const AppConfig loaded = config;
    // Runs with the settings lock held, and the mutex is not recursive: `change` must not call the
    // load, save, modify or inspect functions here. When it fails, its edits are dropped, though
    // repairs made by the load are already stored.
    PYLO_TRY(change(config));
    // A change that changes nothing writes nothing: a full or read-only folder then costs no
    // operation that only looked.
    if (config != loaded) PYLO_TRY(save_unlocked(paths, config));
    return config;
}

Status inspect_config(const ManagedState& state, const std::function<Status(const AppConfig&)>& use) {
    expect_off_io_thread("inspect_config");
    std::lock_guard guard(settings_lock());
    PYLO_TRY_ASSIGN(AppConfig config, load_unlocked(state.paths, state.endpoints));
    // `use` runs under the lock too, so no other thread of this process can store settings through
    // these functions until it returns; the same ban on calling back applies.
    return use(config);
}

Result<AppConfig> load_config(const ManagedState& state) {
    return load_config(state.paths, state.endpoints);
}

std::uint64_t settings_stores() {
    return stores.load(std::memory_order_relaxed);
}

Result<AppConfig> load_config(const ManagedState& state, std::uint64_t& stores_so_far) {
    expect_off_io_thread("load_config");
    std::lock_guard guard(settings_lock());
    PYLO_TRY_ASSIGN(AppConfig config, load_unlocked(state.paths, state.endpoints));
    // Read while the lock is still held, so the count belongs to exactly this record, including a
    // save the load itself made. A different settings_stores() later means the settings were
    // stored since.
    stores_so_far = settings_stores();
    return config;
}

Status save_config(const ManagedState& state, const AppConfig& config) {
    return save_config(state.paths, config);
}

Result<AppConfig> modify_config(const ManagedState& state, const std::function<Status(AppConfig&)>& change) {
    return modify_config(state.paths, state.endpoints, change);
}

std::optional<std::filesystem::path> legacy_config_file() {
    std::optional<std::filesystem::path> base;
    if (auto appdata = platform::get_env("APPDATA"); appdata && !appdata->empty()) {
        // An APPDATA that is set but not UTF-8 ends the search; the platform's folder is tried
        // only when the variable is unset or empty.
        if (!text::is_valid_utf8(*appdata)) return std::nullopt;
        base = std::filesystem::path(*appdata);
    } else {
        base = platform::roaming_app_data_dir();
    }
    if (!base) return std::nullopt;
    return *base / "pylo-client-nodejs" / "Config" / "config.json";
}

std::optional<AppConfig> import_legacy_config(const std::filesystem::path& file,
                                              const ServiceEndpoints& endpoints) {
    auto content = read_utf8_file(file);
    if (!content.ok()) return std::nullopt;
    auto parsed = json::parse(strip_byte_order_marks(content.value()));
    if (!parsed.ok()) return std::nullopt;
    const json::Value& value = parsed.value();

    AppConfig config = default_app_config(endpoints);
    config.imported_legacy_config = true;
    // JSON that is not an object, such as [], still counts as imported and yields the defaults;
    // only an unreadable or unparsable file gives none.
    if (!value.is_object()) return config;

    auto string_of = [&](std::string_view key) -> const std::string* {
        const json::Value* v = last_member(value, key);
        // A missing member or one of another type gives null, which leaves the default in place.
        return v && v->is_string() ? &v->as_string() : nullptr;
    };
    auto copy_bool = [&](std::string_view key, bool& target) {
        const json::Value* v = last_member(value, key);
        if (v && v->is_bool()) target = v->as_bool();
    };

    if (auto* s = string_of("username")) config.username = *s;
    if (auto* s = string_of("apiUrl")) config.api_url = normalize_service_url(*s, endpoints.api_base_url);
    if (auto* s = string_of("frontendUrl"))
        config.frontend_url = normalize_service_url(*s, endpoints.web_base_url);
    if (auto* s = string_of("resolution")) config.resolution = parse_legacy_resolution(*s);
    if (auto* s = string_of("serverName")) config.server_name = *s;
    if (auto* s = string_of("serverGpu")) config.server_gpu = *s;
    copy_bool("isServer", config.is_server);
    copy_bool("serverAutoReconnect", config.server_auto_reconnect);
    copy_bool("connectWorkerOnLaunch", config.connect_worker_on_launch);
    copy_bool("showDiscordRendererRole", config.show_discord_renderer_role);
    copy_bool("showGpuInStatusImage", config.show_gpu_in_status_image);
    if (auto* s = string_of("pyloRendererPath")) config.renderer_override_path = *s;
    if (const json::Value* discord = last_member(value, "discord"); discord && discord->is_object()) {
        const json::Value* enabled = last_member(*discord, "enabled");
        // Unlike copy_bool, a missing or non-boolean `enabled` turns this off once a `discord`
        // object exists; without that object the default stays.
        config.discord.enabled = enabled && enabled->is_bool() && enabled->as_bool();
        config.discord.webhook_set = false;
    }
    return config;
}

Resolution parse_legacy_resolution(std::string_view text) {
    while (text.starts_with('p'))
        text.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
    // No leading digits, or a number too large for 32 bits, falls back to P720.
    if (digits == 0 || ec != std::errc() || end != text.data() + digits) return Resolution::P720;
    // "p1080" and "1440p" give P1080, since what follows the digits is ignored; "4k" reads as 4
    // and gives P720.
    return value >= 1080 ? Resolution::P1080 : Resolution::P720;
}

} // namespace pylo
