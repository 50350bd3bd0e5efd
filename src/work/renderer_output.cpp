/*
 * Reads a progress percentage out of a line of text and keeps a size-limited tail of joined lines,
 * working only on the arguments passed in.
 */
#include "work/renderer_output.h"

#include <charconv>

namespace pylo {

namespace {

bool is_digit_or_dot(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

bool is_utf8_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

} // namespace

std::optional<double> parse_progress_percent(std::string_view line) {
    std::size_t percent = line.find('%');
    if (percent == std::string_view::npos) return std::nullopt;
    std::string_view before = line.substr(0, percent);
    std::size_t end = before.size();
    while (end > 0 && !is_digit_or_dot(before[end - 1]))
        --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && is_digit_or_dot(before[start - 1]))
        --start;
    std::string_view piece = before.substr(start, end - start);
    // One dot at most, and at least one digit.
    std::size_t dots = 0;
    for (char c : piece)
        if (c == '.') ++dots;
    // Refuses pieces such as "1.2.3" or a lone ".".
    if (dots > 1 || piece.size() == dots) return std::nullopt;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec == std::errc() && ptr == piece.data() + piece.size()) return value;
    // from_chars does not take a leading '.'; read it with a zero in front.
    std::string padded(1, '0');
    padded.append(piece);
    auto [ptr2, ec2] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
    if (ec2 == std::errc() && ptr2 == padded.data() + padded.size()) return value;
    return std::nullopt;
}

void append_bounded_tail(std::string& tail, std::string_view entry, std::size_t limit) {
    if (!tail.empty()) tail.push_back('\n');
    tail.append(entry);
    if (tail.size() <= limit) return;
    // Cuts from the front, so the newest text survives. With 13 bytes and a limit of 10 the cut
    // starts at 3, then moves past continuation bytes so that no character is left halved; the
    // tail may end up shorter than the limit.
    std::size_t cut = tail.size() - limit;
    while (cut < tail.size() && is_utf8_continuation(static_cast<unsigned char>(tail[cut])))
        ++cut;
    tail.erase(0, cut);
}

} // namespace pylo
