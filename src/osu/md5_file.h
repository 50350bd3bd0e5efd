#pragma once
// MD5 digests of beatmap files, the key by which osu! names a beatmap.

#include "base/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pylo {

// The MD5 of the file's bytes as 32 lower-case hexadecimal digits. The file is read in chunks,
// so memory stays bounded whatever its size. Io errors when it cannot be opened or read. Blocks
// on the file system; safe to call from several threads at once.
Result<std::string> md5_file_hex(const std::filesystem::path& path);

// The MD5 of bytes held in memory, in the form of md5_file_hex: the digest of a file read whole
// (the Songs scan hashes the buffer it then parses). Fails only when OpenSSL does (out of
// memory), with an Io error as md5_file_hex. Safe to call from several threads at once.
Result<std::string> md5_hex(std::string_view bytes);

// Whether a computed digest matches a requested one: the same length and equal once the ASCII
// letters are in lower case. The requested text is not trimmed, so blanks around it never match.
bool md5_matches(std::string_view computed, std::string_view requested);

} // namespace pylo
