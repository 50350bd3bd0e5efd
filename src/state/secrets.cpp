#include "state/secrets.h"

#include "platform/fs.h"
#include "platform/protect.h"
#include "records/text.h"
#include "state/managed_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace pylo {

namespace {

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of hexadecimal digits (either case); none for an odd count or another character.
std::optional<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(static_cast<unsigned char>(hex[i]));
        const int lo = hex_digit(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return bytes;
}

// Per kind: 0 nothing noticed, 1 noticed and not yet taken, 2 taken (reported).
std::mutex g_notice_mutex;
std::array<unsigned char, 4> g_notices{};

void note_undecryptable(SecretKind kind) {
    std::lock_guard lock(g_notice_mutex);
    auto& state = g_notices[static_cast<std::size_t>(kind)];
    if (state == 0) state = 1;
}

void clear_notice(SecretKind kind) {
    std::lock_guard lock(g_notice_mutex);
    g_notices[static_cast<std::size_t>(kind)] = 0;
}

// The paths' protection; paths made without one (by hand) are protected by the key file alone.
Result<std::string> protect(const ProjectPaths& paths, std::string_view plaintext) {
    if (paths.protection) return paths.protection->protect(plaintext);
    return platform::protect_for_user(protection_key_file(paths), plaintext);
}

Result<std::string> unprotect(const ProjectPaths& paths, std::string_view blob,
                              platform::KeyWait wait = platform::KeyWait::Allowed) {
    if (paths.protection) return paths.protection->unprotect(blob, wait);
    return platform::unprotect_for_user(protection_key_file(paths), blob);
}

// The secret files' replacements: a write or delete of the store and the move of a block under
// another key (read, protected again, written back) never overlap, so that the move never sets
// back what a writer changed meanwhile. Held only for file work, never across a keyring call.
std::mutex g_files_mutex;

bool file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st);
}

} // namespace

std::string_view secret_name(SecretKind kind) {
    switch (kind) {
    case SecretKind::ApiToken:
        return "api_token";
    case SecretKind::RefreshToken:
        return "refresh_token";
    case SecretKind::WorkerToken:
        return "worker_token";
    case SecretKind::DiscordWebhook:
        return "discord_webhook";
    }
    return "unknown";
}

std::filesystem::path secret_file(const ProjectPaths& paths, SecretKind kind) {
    return paths.secrets_dir / (std::string(secret_name(kind)) + ".dpapi");
}

std::filesystem::path protection_key_file(const ProjectPaths& paths) {
    return paths.secrets_dir / "protection.key";
}

std::filesystem::path earlier_protection_key_file(const ProjectPaths& paths) {
    return paths.data_dir / "protection.key";
}

void adopt_earlier_protection_key(const ProjectPaths& paths) {
    const auto earlier = earlier_protection_key_file(paths);
    const auto current = protection_key_file(paths);
    std::error_code ec;
    if (std::filesystem::symlink_status(earlier, ec).type() != std::filesystem::file_type::regular) return;
    if (std::filesystem::symlink_status(current, ec).type() != std::filesystem::file_type::not_found) return;
    if (!fs::create_dir_all(paths.secrets_dir).ok()) return;
    // The two folders may lie on different file systems: copy, then remove the old one.
    auto key = fs::read_file(earlier);
    if (!key.ok()) return;
    Status copied = fs::write_file_atomic(current, key.value(), 0600);
    OPENSSL_cleanse(key.value().data(), key.value().size());
    if (copied.ok()) std::filesystem::remove(earlier, ec);
}

std::vector<SecretKind> take_undecryptable_secret_notices() {
    std::vector<SecretKind> kinds;
    std::lock_guard lock(g_notice_mutex);
    for (std::size_t i = 0; i < g_notices.size(); ++i) {
        if (g_notices[i] != 1) continue;
        g_notices[i] = 2;
        kinds.push_back(static_cast<SecretKind>(i));
    }
    return kinds;
}

namespace {

Result<std::optional<std::string>> read_secret_with(const ProjectPaths& paths, SecretKind kind,
                                                    platform::KeyWait wait) {
    auto file = secret_file(paths, kind);
    if (!file_exists(file)) return std::optional<std::string>();
    PYLO_TRY_ASSIGN(std::string content, fs::read_file(file));
    // A block that is not even hexadecimal (cut, edited, not text) is as lost as one that does
    // not open: absent, noted, its file kept for the next write.
    if (!text::is_valid_utf8(content)) {
        note_undecryptable(kind);
        return std::optional<std::string>();
    }
    std::string_view hex = text::trim(content);
    if (hex.empty()) return std::optional<std::string>();
    std::optional<std::string> blob = decode_hex(hex);
    if (!blob) {
        note_undecryptable(kind);
        return std::optional<std::string>();
    }
    Result<std::string> plain = unprotect(paths, *blob, wait);
    // A key that cannot be reached now is no lost key: the caller is told, the file stays.
    if (!plain.ok() && platform::secret_unavailable(plain.error())) return std::move(plain).error();
    if (!plain.ok()) {
        note_undecryptable(kind);
        return std::optional<std::string>();
    }
    std::optional<std::string> out(text::to_valid_utf8(plain.value()));
    OPENSSL_cleanse(plain.value().data(), plain.value().size());
    return out;
}

} // namespace

Result<std::optional<std::string>> read_secret(const ProjectPaths& paths, SecretKind kind) {
    return read_secret_with(paths, kind, platform::KeyWait::Allowed);
}

Result<SecretPresence> secret_presence(const ProjectPaths& paths, SecretKind kind) {
    // Taken before the read: a first look at the keyring that ends meanwhile is not mistaken
    // for its answer.
    const bool looked =
        !paths.protection || paths.protection->place() != platform::ProtectionKeyPlace::NotAsked;
    Result<std::optional<std::string>> value = read_secret_with(paths, kind, platform::KeyWait::Never);
    SecretPresence out;
    if (value.ok()) {
        out.stored = value.value().has_value();
        if (out.stored) OPENSSL_cleanse(value.value()->data(), value.value()->size());
        return out;
    }
    if (!platform::secret_unavailable(value.error())) return std::move(value).error();
    out.stored = true; // its file holds a block
    // No Secret Service is known without asking: the read itself found that.
    if (looked || paths.protection->place() == platform::ProtectionKeyPlace::KeyFile)
        out.unavailable = std::move(value).error();
    return out;
}

Result<bool> secret_stored(const ProjectPaths& paths, SecretKind kind) {
    PYLO_TRY_ASSIGN(SecretPresence presence, secret_presence(paths, kind));
    return presence.stored;
}

std::optional<AppError> secrets_unavailable(const ProjectPaths& paths) {
    for (SecretKind kind : kSecretKinds) {
        Result<std::optional<std::string>> value = read_secret(paths, kind);
        if (value.ok()) {
            if (value.value()) OPENSSL_cleanse(value.value()->data(), value.value()->size());
            continue;
        }
        if (platform::secret_unavailable(value.error())) return std::move(value).error();
    }
    return std::nullopt;
}

bool rewrite_secret_blocks(const ProjectPaths& paths, const platform::BlockRewrap& rewrap,
                           const std::function<void()>& done) {
    bool all = true;
    std::lock_guard lock(g_files_mutex);
    for (SecretKind kind : kSecretKinds) {
        const auto file = secret_file(paths, kind);
        if (!file_exists(file)) continue;
        auto content = fs::read_file(file);
        if (!content.ok()) {
            all = false;
            continue;
        }
        std::optional<std::string> blob = decode_hex(text::trim(content.value()));
        if (!blob || blob->empty()) continue;
        std::optional<std::string> again = rewrap(*blob);
        if (!again) continue;
        if (!fs::write_file_atomic(file, text::to_hex(*again), 0600).ok()) all = false;
    }
    if (all && done) done();
    return all;
}

void read_secret_blocks(const ProjectPaths& paths, const std::function<void(std::string_view block)>& visit) {
    std::lock_guard lock(g_files_mutex);
    for (SecretKind kind : kSecretKinds) {
        const auto file = secret_file(paths, kind);
        if (!file_exists(file)) continue;
        auto content = fs::read_file(file);
        if (!content.ok()) continue;
        std::optional<std::string> blob = decode_hex(text::trim(content.value()));
        if (blob && !blob->empty()) visit(*blob);
    }
}

namespace {

// How often a write protects its value again when the key it used went meanwhile (the key
// file's blocks moved into the keyring): once is the rule, a second move in one run is not.
constexpr int kProtectAttempts = 3;

// The hexadecimal block for `value` under the paths' protection; `still_current` tells, while
// the store's writes are excluded, whether it was made under a key that stays.
Result<std::string> protected_hex(const ProjectPaths& paths, std::string_view value) {
    PYLO_TRY_ASSIGN(std::string blob, protect(paths, value));
    std::string hex = text::to_hex(blob);
    OPENSSL_cleanse(blob.data(), blob.size());
    return hex;
}

bool still_current(const ProjectPaths& paths, std::string_view hex) {
    if (!paths.protection) return true;
    std::optional<std::string> blob = decode_hex(hex);
    return !blob || paths.protection->current(*blob);
}

// One secret's part of a pair: its file, its new block (empty: delete), and where the old file
// is kept until both are in place.
struct PairPart {
    std::filesystem::path file;
    std::string hex;
    std::filesystem::path staged; // the new block, beside the file
    std::filesystem::path kept;   // a second name of the old file
    bool had_old = false;
};

void remove_quietly(const std::filesystem::path& p) {
    if (!p.empty()) ::unlink(p.c_str());
}

} // namespace

Status write_secret(const ProjectPaths& paths, SecretKind kind, std::string_view value) {
    PYLO_TRY(fs::create_dir_all(paths.secrets_dir));
    if (text::is_blank(value)) return delete_secret(paths, kind);
    for (int attempt = 1;; ++attempt) {
        PYLO_TRY_ASSIGN(std::string hex, protected_hex(paths, value));
        std::lock_guard lock(g_files_mutex);
        if (!still_current(paths, hex)) {
            if (attempt < kProtectAttempts) continue;
            return AppError::config("DPAPI CryptProtectData failed");
        }
        PYLO_TRY(fs::write_file_atomic(secret_file(paths, kind), hex, 0600));
        break;
    }
    clear_notice(kind);
    return ok();
}

Status write_secret_pair(const ProjectPaths& paths, SecretKind first, std::string_view first_value,
                         SecretKind second, std::string_view second_value) {
    PYLO_TRY(fs::create_dir_all(paths.secrets_dir));
    std::array<PairPart, 2> parts;
    parts[0].file = secret_file(paths, first);
    parts[1].file = secret_file(paths, second);
    const std::array<std::string_view, 2> values{first_value, second_value};
    for (int attempt = 1;; ++attempt) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            parts[i].hex.clear();
            if (text::is_blank(values[i])) continue;
            PYLO_TRY_ASSIGN(parts[i].hex, protected_hex(paths, values[i]));
        }
        std::lock_guard lock(g_files_mutex);
        bool current = true;
        for (const PairPart& part : parts) current = current && (part.hex.empty() || still_current(paths, part.hex));
        if (!current) {
            if (attempt < kProtectAttempts) continue;
            return AppError::config("DPAPI CryptProtectData failed");
        }
        // Both new blocks are written out first and the old files given a second name; only then
        // is each put in place by a rename, which needs no room, so that a failure anywhere
        // leaves the old pair or, past the last step, the new one.
        auto undo = [&](std::size_t placed) {
            for (std::size_t i = 0; i < placed; ++i) {
                if (parts[i].had_old)
                    (void)::rename(parts[i].kept.c_str(), parts[i].file.c_str());
                else
                    remove_quietly(parts[i].file);
            }
            for (PairPart& part : parts) {
                remove_quietly(part.staged);
                remove_quietly(part.kept);
                part.staged.clear();
                part.kept.clear();
            }
        };
        for (PairPart& part : parts) {
            part.had_old = file_exists(part.file);
            if (part.had_old) {
                part.kept = fs::temporary_sibling(part.file);
                if (::link(part.file.c_str(), part.kept.c_str()) != 0) {
                    const int err = errno;
                    part.kept.clear();
                    undo(0);
                    return fs::io_error_errno(err);
                }
            }
            if (part.hex.empty()) continue;
            part.staged = fs::temporary_sibling(part.file);
            if (Status staged = fs::write_file_atomic(part.staged, part.hex, 0600); !staged.ok()) {
                undo(0);
                return staged;
            }
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            PairPart& part = parts[i];
            const int placed = part.hex.empty() ? (part.had_old ? ::unlink(part.file.c_str()) : 0)
                                                : ::rename(part.staged.c_str(), part.file.c_str());
            if (placed != 0) {
                const int err = errno;
                undo(i);
                return fs::io_error_errno(err);
            }
            part.staged.clear();
        }
        for (const PairPart& part : parts) remove_quietly(part.kept);
        break;
    }
    clear_notice(first);
    clear_notice(second);
    return ok();
}

Status delete_secret(const ProjectPaths& paths, SecretKind kind) {
    auto file = secret_file(paths, kind);
    std::error_code ec;
    {
        std::lock_guard lock(g_files_mutex);
        std::filesystem::remove(file, ec);
    }
    if (ec) return fs::io_error(ec);
    clear_notice(kind);
    return ok();
}

Result<std::optional<std::string>> read_secret(const ManagedState& state, SecretKind kind) {
    return read_secret(state.paths, kind);
}

Status write_secret(const ManagedState& state, SecretKind kind, std::string_view text) {
    return write_secret(state.paths, kind, text);
}

Status write_secret_pair(const ManagedState& state, SecretKind first, std::string_view first_value,
                         SecretKind second, std::string_view second_value) {
    return write_secret_pair(state.paths, first, first_value, second, second_value);
}

Status delete_secret(const ManagedState& state, SecretKind kind) {
    return delete_secret(state.paths, kind);
}

} // namespace pylo
