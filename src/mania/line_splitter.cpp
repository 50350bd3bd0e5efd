/*
 * Turns text that arrives in chunks of any size into lines for builder_, as UTF-8 without trailing
 * blanks. The first three bytes are held back to choose the encoding from a byte order mark; after
 * that each chunk takes either the UTF-8 or the UTF-16 path. What a chunk leaves unfinished, be it
 * a line, half a UTF-16 unit or half a surrogate pair, waits in members for the next chunk. finish
 * must follow the last chunk, or a final line without a newline is never emitted.
 */
#include <cstring>

#include "mania/decoder.h"

namespace pylo::mania::detail {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Lines are cut at '\n' alone, so this is also what drops the '\r' of a CRLF ending.
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace

void LineSplitter::emit(std::string_view line) {
    builder_.add_line(trim_end(line));
}

void LineSplitter::feed(std::string_view chunk) {
    if (encoding_ == Encoding::Unknown) {
        bom_probe_.append(chunk);
        // The UTF-8 mark is three bytes long, so even a two-byte mark waits for a third byte;
        // finish settles shorter input.
        if (bom_probe_.size() < 3) return;
        std::string probe = std::move(bom_probe_);
        bom_probe_.clear();
        std::string_view rest(probe);
        if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
            encoding_ = Encoding::Utf8;
            rest.remove_prefix(3);
        } else if (rest.substr(0, 2) == "\xFF\xFE") {
            encoding_ = Encoding::Utf16Le;
            rest.remove_prefix(2);
        } else if (rest.substr(0, 2) == "\xFE\xFF") {
            encoding_ = Encoding::Utf16Be;
            rest.remove_prefix(2);
        } else {
            encoding_ = Encoding::Utf8;
        }
        // Replays the held-back bytes without their mark. encoding_ is set by now, so the
        // recursion goes one level deep.
        feed(rest);
        return;
    }
    if (encoding_ == Encoding::Utf8) {
        feed_utf8(chunk);
    } else {
        feed_utf16(chunk);
    }
}

void LineSplitter::feed_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (nl == nullptr) {
            partial_.append(bytes);
            return;
        }
        std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
        // A line that lies wholly within this chunk is emitted straight from it, with no copy into
        // partial_.
        if (partial_.empty()) {
            emit(bytes.substr(0, len));
        } else {
            partial_.append(bytes.substr(0, len));
            emit(partial_);
            partial_.clear();
        }
        bytes.remove_prefix(len + 1);
    }
}

// Appends one code point to partial_ as UTF-8: U+00E9 becomes C3 A9, U+FFFD becomes EF BF BD.
// Surrogates do not reach this point, because feed_utf16 joins or replaces them first.
void LineSplitter::append_code_point(char32_t cp) {
    if (cp < 0x80) {
        partial_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        partial_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        partial_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        partial_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        partial_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        partial_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        partial_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        partial_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        partial_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        partial_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void LineSplitter::feed_utf16(std::string_view bytes) {
    for (char byte : bytes) {
        // The first byte of a unit is kept in a member, so a unit split between two chunks is
        // still put together.
        if (!has_pending_byte_) {
            pending_byte_ = byte;
            has_pending_byte_ = true;
            continue;
        }
        has_pending_byte_ = false;
        auto b0 = static_cast<unsigned char>(pending_byte_);
        auto b1 = static_cast<unsigned char>(byte);
        char16_t unit = encoding_ == Encoding::Utf16Le ? static_cast<char16_t>(b0 | (b1 << 8))
                                                       : static_cast<char16_t>((b0 << 8) | b1);
        if (high_surrogate_ != 0) {
            char16_t high = high_surrogate_;
            high_surrogate_ = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // U+1F600.
                append_code_point(0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            append_code_point(0xFFFD); // lone high surrogate
        }
        // A unit that failed to complete a pair is still handled here in its own right, so a
        // newline after a lone high surrogate ends the line.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high_surrogate_ = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            append_code_point(0xFFFD); // lone low surrogate
        } else if (unit == u'\n') {
            emit(partial_);
            partial_.clear();
        } else {
            append_code_point(unit);
        }
    }
}

void LineSplitter::finish() {
    if (encoding_ == Encoding::Unknown) {
        // Fewer than three bytes in all: decide on what there is.
        std::string probe = std::move(bom_probe_);
        bom_probe_.clear();
        if (probe.size() >= 2 &&
            (probe.compare(0, 2, "\xFF\xFE") == 0 || probe.compare(0, 2, "\xFE\xFF") == 0)) {
            encoding_ = probe[0] == '\xFF' ? Encoding::Utf16Le : Encoding::Utf16Be;
            feed_utf16(std::string_view(probe).substr(2));
        } else {
            encoding_ = Encoding::Utf8;
            feed_utf8(probe);
        }
    }
    // Must come before the flush below, so that the replacement character still joins the last
    // line.
    if (high_surrogate_ != 0) {
        append_code_point(0xFFFD);
        high_surrogate_ = 0;
    }
    // Text that ends in '\n' leaves partial_ empty, so no extra empty line is emitted.
    if (!partial_.empty()) {
        emit(partial_);
        partial_.clear();
    }
}

} // namespace pylo::mania::detail
