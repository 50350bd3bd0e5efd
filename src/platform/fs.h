#pragma once
// File operations with the program's error texts. Failures are Io errors carrying the
// system's own text, "{reason} (os error {n})".

#include "base/error.h"

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace pylo::fs {

// "{strerror} (os error {code})" for an errno value or a std::error_code. The errors carry the
// number as their os_error().
std::string os_error_text(int err);
AppError io_error(const std::error_code& ec);
AppError io_error_errno(int err);

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads at most the first `limit` bytes of a file (fewer when it is shorter).
Result<std::string> read_file_start(const std::filesystem::path& path, std::size_t limit);

enum class Durability : unsigned char { Synced, Unsynced };

// Replaces `path` with `bytes` atomically: a sibling temporary file is written (and with
// Durability::Synced flushed to disk), then renamed over the target, so that a crash or a
// failed write leaves either the old file or the new one, never a cut one. `mode` is applied to
// the temporary file before anything is written; the default keeps the file to its owner, as
// everything the program keeps (settings, history, secrets) is the user's alone. The parent
// folder must exist. When `path` is a symbolic link, the file it leads to is replaced and the
// link stays (the temporary file then lies beside that file).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600,
                         Durability durability = Durability::Synced);

// The name of a temporary sibling of `path` as the atomic writer makes it:
// ".{file name}.pylo-{uuid}.tmp" in the same folder. The pattern lets a later start recognise
// what a crashed writer left behind.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Whether a file name is one of those temporaries (also the "{file name}.{uuid}.tmp" form that
// earlier versions used).
bool is_writer_temporary_name(std::string_view file_name);

// Removes, directly in `folder`, the writer's temporaries (regular files, never links) last
// changed more than `min_age` ago: what writers that died mid-write left. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::chrono::seconds min_age = std::chrono::seconds(30));

// Appends each entry followed by a line feed to a regular file, creating it (mode 0600) when
// missing. Nothing else is written to or waited on: a link in the file's place fails with
// ELOOP, a FIFO or a device with EINVAL, a folder with EISDIR. The file keeps whole entries
// only: when it does not end in a line feed, one goes first; a write cut short (a full disk) is
// cut back to the entries written whole, and the error returned.
Status append_lines(const std::filesystem::path& path, std::span<const std::string> entries);

// Creates a folder with all missing parents, each new one with `mode` (by default private to
// the user); an existing folder counts as success and keeps its mode, also when another thread
// or process creates it at the same moment.
Status create_dir_all(const std::filesystem::path& path, unsigned mode = 0700);

// Narrows an existing folder of ours to mode 0700 (a folder that earlier versions created
// readable by others). Only a real folder owned by this user is changed; failures are ignored.
void make_private_dir(const std::filesystem::path& path);

// A file written from its start by a writer that streams (the HTTP sinks): opened close-on-exec,
// as every descriptor of ours is, so that no program started meanwhile (by us or by a library)
// keeps it open. The calls return 0 or the error number, for the caller's own error text.
// Blocking; one thread at a time. Closed, without a word, when it goes.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `path` or cuts it to nothing; a new file gets `mode` less the umask. A file open
    // before is closed first.
    int open(const std::filesystem::path& path, unsigned mode = 0666);
    // Writes all of `bytes`.
    int write(std::string_view bytes);
    // Closes the file (nothing to do when it is not open).
    int close();
    bool is_open() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Copies the regular file `from` to `to` (created, or cut to nothing first; a new file gets
// `mode` less the umask), both opened close-on-exec, so that no program started meanwhile holds
// either. A source that is not a regular file (a FIFO, a device, a folder) is refused with EINVAL
// before anything is read or created; a destination that is the source itself (the same device
// and inode, whatever the spelling) with EEXIST before anything is cut. Blocking: run it on the blocking pool. Io errors with the
// system's text; a copy that fails part-way leaves what it wrote.
Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode = 0600);

// For tests: when set, write_file_atomic fails after writing this many bytes of the temporary
// file, as a full disk would. Negative disables it. Not thread-safe; tests only.
void inject_write_failure_after(long long bytes);

} // namespace pylo::fs
