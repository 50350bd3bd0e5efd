#include "osu/beatmap_files.h"

#include "osu/utf8.h"

#include "osu/unicode_tables.h"
#include "records/text.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace pylo {

namespace stdfs = std::filesystem;

namespace {

// path's ordering compares element by element, each element's bytes as unsigned chars. For paths
// made of one common start and entry names joined by separators (names are never empty and hold
// no separator), comparing the whole texts with the separator read as the lowest byte gives the
// same order, without splitting either path into its elements.
bool listed_before(const stdfs::path& a, const stdfs::path& b) {
    const std::string& x = a.native();
    const std::string& y = b.native();
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t i = 0;
    while (i < n && x[i] == y[i])
        ++i;
    if (i == n) return x.size() < y.size();
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)); };
    return rank(x[i]) < rank(y[i]);
}

} // namespace

std::vector<stdfs::path> list_osu_files(const stdfs::path& dir) {
    // Every folder is listed once, however many links lead to it: a set of the (device, inode)
    // pairs already listed covers cycles and also folders reached by several routes, which
    // would otherwise multiply (two links to the next folder, twenty deep, give a million
    // paths). Folders are walked depth first in sorted order, so that of several routes to a
    // folder the one that sorts first names its files.
    std::set<std::pair<dev_t, ino_t>> listed;
    std::vector<stdfs::path> files;
    std::vector<stdfs::path> pending{dir};
    while (!pending.empty()) {
        stdfs::path folder = std::move(pending.back());
        pending.pop_back();
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!listed.emplace(st.st_dev, st.st_ino).second) continue;

        std::error_code ec;
        stdfs::directory_iterator it(folder, ec);
        if (ec) continue;
        std::vector<stdfs::path> subfolders;
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            const stdfs::path& path = it->path();
            // Follows links. Only folders and regular files count: a FIFO, a device or a socket
            // named like a beatmap would block or never end when read. The entry's type comes
            // from the listing where the file system gives it; only links (and entries of an
            // unknown type) are looked up.
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                subfolders.push_back(path);
                continue;
            }
            if (!it->is_regular_file(type_ec)) continue;
            const std::string extension = path.extension().native();
            if (extension.size() == 4 && text::iequals_ascii(std::string_view(extension).substr(1), "osu"))
                files.push_back(path);
        }
        std::sort(subfolders.begin(), subfolders.end(), listed_before);
        pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                       std::make_move_iterator(subfolders.rend()));
    }
    std::sort(files.begin(), files.end(), listed_before);
    return files;
}

namespace {

bool is_alphanumeric(char32_t c) {
    using namespace unicode_tables;
    const CodeRange* end = kAlphanumeric + kAlphanumericCount;
    const CodeRange* r = std::upper_bound(kAlphanumeric, end, c,
                                          [](char32_t v, const CodeRange& range) { return v < range.first; });
    return r != kAlphanumeric && c <= (r - 1)->last;
}

void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_lowercase(char32_t c, std::string& out) {
    using namespace unicode_tables;
    const CaseMapping* end = kLowercase + kLowercaseCount;
    const CaseMapping* m = std::lower_bound(
        kLowercase, end, c, [](const CaseMapping& mapping, char32_t v) { return mapping.from < v; });
    if (m != end && m->from == c) return append_utf8(m->to, out);
    for (std::size_t i = 0; i < kLowercaseMultiCount; ++i) {
        if (kLowercaseMulti[i].from != c) continue;
        for (std::size_t k = 0; k < kLowercaseMulti[i].count; ++k)
            append_utf8(kLowercaseMulti[i].to[k], out);
        return;
    }
    append_utf8(c, out);
}

} // namespace

std::string normalize_match_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool last_alphanumeric = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        bool alphanumeric = false;
        if (byte < 0x80) {
            alphanumeric =
                (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
            if (alphanumeric) out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
            ++i;
        } else {
            const std::size_t n = text::utf8_sequence_length(text.substr(i));
            if (n == 0) {
                ++i; // a byte that is not UTF-8: another character
            } else {
                const char32_t c =
                    utf8_code_point(reinterpret_cast<const unsigned char*>(text.data() + i), n);
                alphanumeric = is_alphanumeric(c);
                if (alphanumeric) append_lowercase(c, out);
                i += n;
            }
        }
        if (!alphanumeric && last_alphanumeric) out += ' ';
        last_alphanumeric = alphanumeric;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace pylo
