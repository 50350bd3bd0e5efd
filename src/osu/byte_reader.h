#pragma once
// The one bounds-checked reader of the binary osu! files (.osr, osu!.db). Every read checks what
// remains of the input before touching it, so a cut or hostile file ends in an error value and
// never in a read past the end or an allocation sized by the file. Little-endian throughout.

#include "base/error.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pylo {

// The error texts of one file format; all errors are of kind Process.
struct ByteFormatTexts {
    std::string_view unexpected_end;   // a field or string reaches past the end
    std::string_view invalid_marker;   // string marker other than 0x00 and 0x0b
    std::string_view length_too_large; // ULEB128 length prefix longer than nine bytes
};

class ByteReader {
  public:
    // `data` must outlive the reader and every view it hands out.
    ByteReader(std::string_view data, const ByteFormatTexts& texts) : data_(data), texts_(texts) {}

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }

    Result<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
    Result<std::int16_t> i16() { return fixed<std::int16_t>(); }
    Result<std::int32_t> i32() { return fixed<std::int32_t>(); }
    Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
    Result<std::int64_t> i64() { return fixed<std::int64_t>(); }

    // Moves over `n` bytes whose values are not needed.
    Status skip(std::size_t n);

    // An osu! string: marker byte 0x00 (empty) or 0x0b, ULEB128 byte length, the bytes. The view
    // holds the raw bytes; `string()` decodes them as UTF-8 with U+FFFD for invalid sequences.
    Result<std::string_view> string_bytes();
    Result<std::string> string();
    Status skip_string();

    AppError unexpected_end() const { return AppError::process(std::string(texts_.unexpected_end)); }

  private:
    template <typename T> Result<T> fixed() {
        if (remaining() < sizeof(T)) return unexpected_end();
        T v;
        std::memcpy(&v, data_.data() + pos_, sizeof(T)); // the host is little-endian (x86-64)
        pos_ += sizeof(T);
        return v;
    }

    std::string_view data_;
    const ByteFormatTexts& texts_;
    std::size_t pos_ = 0;
};

} // namespace pylo
