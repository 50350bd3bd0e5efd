#pragma once
// The page's font stacks name families that a Linux desktop rarely has ("Public Sans", Aptos,
// "Segoe UI"; "Cascadia Code", Consolas). The web process looks each of them up, for every weight
// the page uses, before it draws the first frame, and then falls back to the generic family. When
// none of a stack's named families is installed, the page is given the generic family directly:
// what it shows is the same, without the lookups. Any thread.

#include <string>

namespace pylo::shell {

// A style sheet that sets the page's font variables (`--font`, `--mono`) to their generic families
// for the stacks of which no family is installed; empty when every stack has one.
std::string page_font_style_sheet();

} // namespace pylo::shell
