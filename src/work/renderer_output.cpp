#include "work/renderer_output.h"

#include "records/text.h"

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
    std::size_t cut = tail.size() - limit;
    while (cut < tail.size() && is_utf8_continuation(static_cast<unsigned char>(tail[cut])))
        ++cut;
    tail.erase(0, cut);
}

std::string OutputLineSplitter::take_line(std::size_t end) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return text::to_valid_utf8(line);
}

std::vector<std::string> OutputLineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    pending_.append(bytes);
    for (;;) {
        std::size_t lf = pending_.find('\n');
        if (lf != std::string::npos && lf <= max_line_bytes_) {
            lines.push_back(take_line(lf));
            pending_.erase(0, 1);
            continue;
        }
        if (pending_.size() <= max_line_bytes_ || max_line_bytes_ == 0) break;
        // Too long without a line feed: hand out its first part, cut at a character boundary
        // (backing off over at most three continuation bytes).
        std::size_t cut = max_line_bytes_;
        std::size_t back = 0;
        while (cut > 0 && back < 3 && is_utf8_continuation(static_cast<unsigned char>(pending_[cut]))) {
            --cut;
            ++back;
        }
        if (cut == 0) cut = max_line_bytes_;
        std::string piece = pending_.substr(0, cut);
        pending_.erase(0, cut);
        lines.push_back(text::to_valid_utf8(piece));
    }
    return lines;
}

std::optional<std::string> OutputLineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    std::string line = take_line(pending_.size());
    pending_.clear();
    return line;
}

} // namespace pylo
