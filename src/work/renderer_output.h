#pragma once
// Line rules shared by every reader of the external renderer's output (the benchmark's test
// render and the render jobs): the percentage in a progress line, the bounded tail of a stream
// kept for error messages, and the splitting of raw pipe bytes into lines.
// All pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

// The number written right before the first '%' of the line: the text before that '%' is split
// at every character that is neither an ASCII digit nor '.', and the last non-empty piece is read
// as a decimal number ("5." is 5, ".5" is 0.5). None when the line has no '%', no such piece, or
// the piece is not a number ("1.2.3", "."); earlier pieces are then not tried. No sign ("-5%"
// reads 5), no rounding, no clamping.
std::optional<double> parse_progress_percent(std::string_view line);

// Appends `entry` to `tail`, after a line feed when `tail` is not empty; then, when `tail` is
// longer than `limit` bytes, drops bytes from its front so that it is at most `limit` bytes long
// and starts on a UTF-8 character boundary (so it may keep a little less, and may start inside
// an entry). The line feed counts toward the limit.
void append_bounded_tail(std::string& tail, std::string_view entry, std::size_t limit);

// Cuts a child's output stream into lines as its bytes arrive. A line ends at a line feed; one
// carriage return right before it is dropped. Bytes that are not UTF-8 become U+FFFD, so that a
// reader never stops on them, and a line longer than `max_line_bytes` is cut at that length
// (the cut piece is handed out as a line, at a character boundary), so that memory stays bounded
// whatever the child writes. One instance per stream; not thread-safe.
class OutputLineSplitter {
  public:
    explicit OutputLineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

    // The lines completed by `bytes`, in order.
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of the stream: the last line when it had no line feed.
    std::optional<std::string> finish();

  private:
    std::string take_line(std::size_t end);

    std::size_t max_line_bytes_;
    std::string pending_;
};

} // namespace pylo
