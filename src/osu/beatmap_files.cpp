#include "osu/beatmap_files.h"

#include "osu/utf8.h"

#include "osu/unicode_tables.h"
#include "records/text.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace pylo {

namespace stdfs = std::filesystem;

namespace {

// path's ordering compares element by element, each element's bytes as unsigned chars. For paths
// made of one common start and entry names joined by separators (names are never empty and hold
// no separator), comparing the whole texts with the separator read as the lowest byte gives the
// same order, without splitting either path into its elements.
bool listed_before(std::string_view x, std::string_view y) {
    const std::size_t n = std::min(x.size(), y.size());
    std::size_t i = 0;
    while (i < n && x[i] == y[i])
        ++i;
    if (i == n) return x.size() < y.size();
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)); };
    return rank(x[i]) < rank(y[i]);
}

} // namespace

namespace {

// One folder as listed: its subfolders (by name, with the folder each leads to: -1 where it is
// none or cannot be looked up) and its `.osu` files by name.
struct ListedFolder {
    std::vector<std::pair<std::string, int>> subfolders;
    std::vector<std::string> osu_files;
};

// Every folder reachable from the root, each listed once, found on several threads. A folder's
// listing does not depend on the route it was reached by (links resolve from the folder that
// holds them), so which route finds it first does not matter here.
class FolderGraph {
  public:
    explicit FolderGraph(const stdfs::path& root) {
        queue_.push_back({root, &root_});
    }

    int root() const { return root_; }
    const ListedFolder& folder(int id) const { return folders_[static_cast<std::size_t>(id)]; }
    std::size_t size() const { return folders_.size(); }

    // Looks up and lists queued folders until none is queued and none is being listed.
    void drain() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (queue_.empty() && working_ > 0)
                changed_.wait(lock);
            if (queue_.empty()) {
                changed_.notify_all();
                return;
            }
            Pending next = std::move(queue_.back());
            queue_.pop_back();
            ++working_;
            lock.unlock();
            ListedFolder* fresh = look_up(next);
            std::vector<Pending> found;
            if (fresh) list(next.path, *fresh, found);
            lock.lock();
            --working_;
            if (!found.empty()) {
                queue_.insert(queue_.end(), std::make_move_iterator(found.begin()),
                              std::make_move_iterator(found.end()));
                changed_.notify_all();
            } else if (queue_.empty() && working_ == 0) {
                changed_.notify_all();
            }
        }
    }

  private:
    // A route to look up, and where the id of the folder it leads to goes (-1: none).
    struct Pending {
        stdfs::path path;
        int* id;
    };

    // Sets the route's folder id (links followed); the folder to list when it is seen first.
    ListedFolder* look_up(const Pending& route) {
        struct stat st {};
        if (::stat(route.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
        std::lock_guard lock(mutex_);
        const auto [it, fresh] = ids_.emplace(std::pair(st.st_dev, st.st_ino), static_cast<int>(folders_.size()));
        *route.id = it->second;
        if (!fresh) return nullptr;
        return &folders_.emplace_back(); // stable: a deque keeps its elements where they are
    }

    // Lists `folder`; its subfolders' routes go to `found`, to be looked up by any thread.
    static void list(const stdfs::path& path, ListedFolder& folder, std::vector<Pending>& found) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return;
        std::vector<std::string> subfolders;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            // Follows links. Only folders and regular files count: a FIFO, a device or a socket
            // named like a beatmap would block or never end when read. The entry's type comes
            // from the listing where the file system gives it; only links (and entries of an
            // unknown type) are looked up.
            unsigned char type = entry->d_type;
            if (type == DT_LNK || type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR) {
                subfolders.emplace_back(name);
                continue;
            }
            // The extension as path's own: ".osu" after a stem that is not empty.
            if (type == DT_REG && name.size() > 4 && name[name.size() - 4] == '.' &&
                text::iequals_ascii(name.substr(name.size() - 3), "osu"))
                folder.osu_files.emplace_back(name);
        }
        ::closedir(dir);
        // Complete before any route is handed out: the ids are written into these places.
        folder.subfolders.reserve(subfolders.size());
        for (std::string& sub : subfolders)
            folder.subfolders.emplace_back(std::move(sub), -1);
        found.reserve(subfolders.size());
        for (auto& [name, id] : folder.subfolders)
            found.push_back({path / name, &id});
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<dev_t, ino_t>, int> ids_;
    std::deque<ListedFolder> folders_;
    std::vector<Pending> queue_;
    std::size_t working_ = 0;
    int root_ = -1;
};

} // namespace

std::vector<stdfs::path> list_osu_files(const stdfs::path& dir, unsigned threads) {
    // Every folder is listed once, however many links lead to it: folders are known by their
    // (device, inode) pairs, which covers cycles and also folders reached by several routes,
    // which would otherwise multiply (two links to the next folder, twenty deep, give a million
    // paths).
    FolderGraph graph(dir);
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([&graph] { graph.drain(); });
            } catch (const std::system_error&) {
                break; // no more threads to be had: the ones running list the rest
            }
        }
        graph.drain();
    }
    if (graph.root() < 0) return {};

    // The routes: depth first, each folder's entries in sorted order, so that of several routes
    // to a folder the one that sorts first names its files and the files come out sorted. Among
    // one folder's entries a subfolder sorts as its name followed by the separator (the lowest
    // byte), which is where the paths below it part from those of its siblings.
    struct Step {
        std::string path; // the whole path of a file; a folder's route
        int folder;       // the folder a route leads to (-1: none); -2 for a file
    };
    struct Entry {
        std::string key; // the name, with the separator after a subfolder's
        int folder;
    };
    constexpr int kFile = -2;
    std::vector<bool> named(graph.size());
    std::vector<stdfs::path> files;
    std::vector<Step> pending{{dir.native(), graph.root()}};
    std::vector<Entry> entries;
    while (!pending.empty()) {
        Step step = std::move(pending.back());
        pending.pop_back();
        if (step.folder == kFile) {
            files.emplace_back(std::move(step.path));
            continue;
        }
        if (step.folder < 0 || named[static_cast<std::size_t>(step.folder)]) continue;
        named[static_cast<std::size_t>(step.folder)] = true;
        const ListedFolder& folder = graph.folder(step.folder);
        entries.clear();
        for (const std::string& name : folder.osu_files)
            entries.push_back({name, kFile});
        for (const auto& [name, sub] : folder.subfolders)
            entries.push_back({name + '/', sub});
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return listed_before(a.key, b.key); });
        // What path's own operator/ gives: one separator between the route and a name.
        std::string prefix = (stdfs::path(step.path) / "").native();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            std::string path = prefix;
            if (it->folder == kFile) {
                path += it->key;
            } else {
                path.append(it->key, 0, it->key.size() - 1);
            }
            pending.push_back({std::move(path), it->folder});
        }
    }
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
