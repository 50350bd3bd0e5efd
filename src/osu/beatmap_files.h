#pragma once
// Finding beatmap files below a folder, and the loose text form in which replay names and
// beatmap folder names are compared.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pylo {

// Every regular file below `dir`, at any depth, whose extension is "osu" in any ASCII letter
// case (links to regular files count; FIFOs, devices and sockets never do). Links to folders
// are followed like folders, but every folder is listed once: of several routes to one folder
// (link cycles among them) the first in sorted order names its files. Folders and entries that
// cannot be read are passed over. Sorted segment by segment, each segment by its bytes
// ("Set/..." before "Set 2/...", "A" before "a"). Folders are listed on up to `threads` threads,
// the calling thread among them; the result is the same for any number. Blocks on the file
// system.
std::vector<std::filesystem::path> list_osu_files(const std::filesystem::path& dir, unsigned threads = 1);

// Loose form of a name: every alphanumeric character (Unicode alphabetic or numeric) in its full
// lower-case mapping, each run of other characters as one blank, with nothing before the first
// alphanumeric character and no blank at the end. Bytes that are not UTF-8 count as other
// characters. " Player - Artist [Hard].osr" gives "player artist hard osr".
std::string normalize_match_text(std::string_view text);

} // namespace pylo
