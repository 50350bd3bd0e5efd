#pragma once
// Checks the fuzz targets make on a reader's result beyond "no crash": a failed check aborts, so
// libFuzzer keeps the input as a crash.

#include "osu/utf8.h"

#include <cstdlib>
#include <string_view>

namespace pylo::fuzz {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// Every text a reader hands out is valid UTF-8.
inline void check_utf8(std::string_view text) {
    check(decode_utf8_lossy(text) == text);
}

} // namespace pylo::fuzz
