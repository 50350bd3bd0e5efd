/*
 * Decodes the variable-length strings of the binary formats and skips unneeded bytes. The string
 * methods all go through one routine that parses marker and length, and each successful read moves
 * the shared position forward.
 */
#include "osu/byte_reader.h"

#include "osu/utf8.h"

#include <bit>

namespace pylo {

static_assert(std::endian::native == std::endian::little, "the binary readers assume a little-endian host");

Status ByteReader::skip(std::size_t n) {
    if (remaining() < n) return unexpected_end();
    pos_ += n;
    return ok();
}

Result<std::string_view> ByteReader::string_bytes() {
    PYLO_TRY_ASSIGN(const std::uint8_t marker, u8());
    if (marker == 0x00) return std::string_view{};
    if (marker != 0x0b) return AppError::process(std::string(texts_.invalid_marker));

    std::uint64_t length = 0;
    // Each byte adds seven bits, lowest first: 0x80 0x01 gives 0 + (1 << 7) = 128. Nine bytes fill
    // 63 bits, so the shift never exceeds 56.
    for (int i = 0;; ++i) {
        if (i == 9) return AppError::process(std::string(texts_.length_too_large));
        PYLO_TRY_ASSIGN(const std::uint8_t b, u8());
        length |= std::uint64_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
    }
    // Compared with what remains, so a huge length cannot wrap the end position.
    if (length > remaining()) return unexpected_end();
    std::string_view bytes = data_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return bytes;
}

Result<std::string> ByteReader::string() {
    PYLO_TRY_ASSIGN(const std::string_view bytes, string_bytes());
    return decode_utf8_lossy(bytes);
}

// Skips the UTF-8 decoding and its allocation, yet still checks marker and length.
Status ByteReader::skip_string() {
    PYLO_TRY_ASSIGN(const std::string_view bytes, string_bytes());
    (void)bytes;
    return ok();
}

} // namespace pylo
