#pragma once
// Line rules shared by every reader of the external renderer's output (the benchmark's test
// render and the render jobs): the percentage in a progress line and the bounded tail of a
// stream kept for error messages.
// All pure; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

} // namespace pylo
