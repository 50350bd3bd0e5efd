#include "state/secrets.h"

#include "platform/fs.h"
#include "platform/protect.h"
#include "records/text.h"
#include "state/managed_state.h"

#include <fmt/format.h>

namespace pylo {

namespace {

AppError bad_encoding(std::string_view detail) {
    return AppError::config(fmt::format("invalid protected secret encoding: {}", detail));
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte as a quoted character: the byte read as the code point of the same value, escaped
// where it would not print ('\t', '\'', '\u{7f}', ...).
std::string quoted_byte(unsigned char c) {
    std::string out = "'";
    switch (c) {
    case '\0':
        out += "\\0";
        break;
    case '\t':
        out += "\\t";
        break;
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\'':
        out += "\\'";
        break;
    case '\\':
        out += "\\\\";
        break;
    default:
        if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    out.push_back('\'');
    return out;
}

Result<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return bad_encoding("Odd number of digits");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_digit(static_cast<unsigned char>(hex[i]));
        if (hi < 0)
            return bad_encoding(fmt::format("Invalid character {} at position {}",
                                            quoted_byte(static_cast<unsigned char>(hex[i])), i));
        int lo = hex_digit(static_cast<unsigned char>(hex[i + 1]));
        if (lo < 0)
            return bad_encoding(fmt::format("Invalid character {} at position {}",
                                            quoted_byte(static_cast<unsigned char>(hex[i + 1])), i + 1));
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return bytes;
}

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
    return paths.data_dir / "protection.key";
}

Result<std::optional<std::string>> read_secret(const ProjectPaths& paths, SecretKind kind) {
    auto file = secret_file(paths, kind);
    if (!file_exists(file)) return std::optional<std::string>();
    PYLO_TRY_ASSIGN(std::string content, fs::read_file(file));
    if (!text::is_valid_utf8(content)) return AppError::io("stream did not contain valid UTF-8");
    std::string_view hex = text::trim(content);
    if (hex.empty()) return std::optional<std::string>();
    PYLO_TRY_ASSIGN(std::string blob, decode_hex(hex));
    PYLO_TRY_ASSIGN(std::string plain, platform::unprotect_for_user(protection_key_file(paths), blob));
    return std::optional<std::string>(text::to_valid_utf8(plain));
}

Status write_secret(const ProjectPaths& paths, SecretKind kind, std::string_view value) {
    PYLO_TRY(fs::create_dir_all(paths.secrets_dir));
    if (text::is_blank(value)) return delete_secret(paths, kind);
    PYLO_TRY_ASSIGN(std::string blob, platform::protect_for_user(protection_key_file(paths), value));
    return fs::write_file_atomic(secret_file(paths, kind), text::to_hex(blob), 0600);
}

Status delete_secret(const ProjectPaths& paths, SecretKind kind) {
    auto file = secret_file(paths, kind);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fs::io_error(ec);
    return ok();
}

Result<std::optional<std::string>> read_secret(const ManagedState& state, SecretKind kind) {
    return read_secret(state.paths, kind);
}

Status write_secret(const ManagedState& state, SecretKind kind, std::string_view text) {
    return write_secret(state.paths, kind, text);
}

Status delete_secret(const ManagedState& state, SecretKind kind) {
    return delete_secret(state.paths, kind);
}

} // namespace pylo
