/*
 * Splits a folder list at each separator and joins entries back, keeping empty ones, so splitting
 * then joining restores the list.
 */
#include "platform/path_list.h"

#include "platform/folders.h"

namespace pylo::platform {

std::vector<std::string> split_path_list(std::string_view list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = list.find(kPathListSeparator, start);
        if (end == std::string_view::npos) {
            // Runs even with nothing left: "a:" gives "a" and "", an empty list one empty entry.
            out.emplace_back(list.substr(start));
            return out;
        }
        out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
}

std::optional<std::string> join_path_list(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].find(kPathListSeparator) != std::string::npos) return std::nullopt;
        // Tests the index, not `out`, so a leading empty entry keeps its separator.
        if (i) out.push_back(kPathListSeparator);
        out += entries[i];
    }
    return out;
}

} // namespace pylo::platform
