#pragma once
// The system's rules for lists of folders such as PATH (on Linux: entries separated by ':',
// an empty entry meaning the current folder).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pylo::platform {

std::vector<std::string> split_path_list(std::string_view list);
// Joins entries; none when an entry cannot be written in a list (it holds the separator).
std::optional<std::string> join_path_list(const std::vector<std::string>& entries);

} // namespace pylo::platform
