#pragma once
// Unicode facts for matching replay names with folder names, generated from ICU once (see
// scripts/unicode_tables/generate.cpp) so that the program does not link ICU. Read-only data.

#include <cstddef>

namespace pylo::unicode_tables {

struct CodeRange {
    char32_t first;
    char32_t last; // inclusive
};

struct CaseMapping {
    char32_t from;
    char32_t to;
};

struct MultiCaseMapping {
    char32_t from;
    char32_t to[3];
    std::size_t count;
};

// Alphabetic or numeric (general category Nd, Nl, No) code points, as sorted disjoint ranges.
extern const CodeRange kAlphanumeric[];
extern const std::size_t kAlphanumericCount;

// Full lower-case mapping, sorted by `from`: the single-character mappings, and the few that give
// more than one character (U+0130 gives "i" and U+0307).
extern const CaseMapping kLowercase[];
extern const std::size_t kLowercaseCount;
extern const MultiCaseMapping kLowercaseMulti[];
extern const std::size_t kLowercaseMultiCount;

} // namespace pylo::unicode_tables
