#include "osu/beatmap_files.h"

#include "osu/utf8.h"

#include "osu/unicode_tables.h"
#include "records/text.h"

#include <algorithm>
#include <system_error>

namespace pylo {

namespace stdfs = std::filesystem;

std::vector<stdfs::path> list_osu_files(const stdfs::path& dir) {
    // A folder is listed again when a link leads to it from elsewhere, but never below itself:
    // each listed folder remembers its canonical form and the folder it was found in, and a
    // folder whose canonical form is one of its ancestors' (a link cycle) is passed over.
    struct Listed {
        std::string canonical;
        std::size_t parent;
    };
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Pending {
        stdfs::path folder;
        std::size_t parent;
    };

    std::vector<stdfs::path> files;
    std::vector<Listed> listed;
    std::vector<Pending> pending{{dir, kNone}};
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        const stdfs::path canonical = stdfs::canonical(next.folder, ec);
        if (ec) continue;
        bool cycle = false;
        for (std::size_t a = next.parent; a != kNone && !cycle; a = listed[a].parent)
            cycle = listed[a].canonical == canonical.native();
        if (cycle) continue;

        stdfs::directory_iterator it(next.folder, ec);
        if (ec) continue;
        const std::size_t self = listed.size();
        listed.push_back({canonical.native(), next.parent});
        for (; it != stdfs::directory_iterator(); it.increment(ec)) {
            const stdfs::directory_entry& entry = *it;
            std::error_code entry_ec;
            const bool is_folder = entry.is_directory(entry_ec); // follows links
            if (entry_ec && entry_ec != std::errc::no_such_file_or_directory) continue;
            if (is_folder) {
                pending.push_back({entry.path(), self});
                continue;
            }
            const std::string extension = entry.path().extension().native();
            if (extension.size() == 4 && text::iequals_ascii(std::string_view(extension).substr(1), "osu"))
                files.push_back(entry.path());
        }
    }
    // path's ordering compares element by element, each element's bytes as unsigned chars.
    std::sort(files.begin(), files.end());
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
