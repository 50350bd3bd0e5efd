#pragma once
// Verified downloads and file digests.
//
// download_verified streams a response body into a temporary sibling of the target (same folder,
// hidden name with a random part), counting its size and hashing it with SHA-256 as it arrives.
// Only when every check has passed is the sibling given its mode, flushed to disk and renamed
// over the target, so the target is either the old file or the complete, verified new one:
// never a cut or unverified file. Renaming also replaces an executable that is running, which
// writing into it would not. On every failure (a check, the connection, a file error,
// cancellation) the sibling is removed and the target is left as it was.
//
// Checks, in this order, each with its own text chosen by the caller (DescribeProblem):
// 1. announced length: a Content-Length above `max_bytes`, or one that differs from
//    `expected_size`, fails before any file is created;
// 2. while streaming: a total above `max_bytes` or above `expected_size` fails at once;
// 3. at the end: an empty body (when `refuse_empty`), a total other than `expected_size`, a
//    digest other than `expected_sha256` (compared without regard to ASCII case).
// Statuses 400 to 599 fail with the client's status text before anything is created.

#include "base/error.h"
#include "platform/http_client.h"
#include "platform/http_message.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pylo {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Whether the file at `path` has the digest `expected` (same length, equal without regard to
// ASCII case). A path whose metadata cannot be read (missing, no access) is false; an existing
// path that cannot be read (a folder, a file without read permission) is kind Io with the
// system's text. The file is read in pieces, never held whole. Blocking.
Result<bool> file_matches_sha256(const std::filesystem::path& path, std::string_view expected);

// SHA-256 of a whole file, read in pieces; kind Io when it cannot be opened or read. Blocking.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

struct DownloadProblem {
    enum class Kind : unsigned char {
        AnnouncedTooLarge, // `value` the limit, `received` the announced length
        ExceededLimit,     // `value` the limit, `received` the bytes so far
        SizeMismatch,      // `value` the expected size, `received` the bytes received (or announced)
        Empty,
        DigestMismatch,
    };
    Kind kind;
    std::uint64_t value = 0;
    std::uint64_t received = 0;
};
using DescribeProblem = std::function<AppError(const DownloadProblem&)>;

// Binary errors in plain words; for callers without texts of their own.
AppError describe_download_problem(const DownloadProblem& problem);

struct DownloadSpec {
    HttpRequest request; // its sink is replaced; method, headers, bearer token, cancel as given
    std::filesystem::path target;
    std::optional<std::uint64_t> expected_size;
    std::optional<std::string> expected_sha256;
    std::optional<std::uint64_t> max_bytes;
    bool refuse_empty = false;
    unsigned mode = 0644; // 0755 for executables
    DescribeProblem describe = describe_download_problem;
};

struct DownloadedFile {
    std::uint64_t size = 0;
    std::string sha256; // lower case
};

// Runs the download on the shared client (on the blocking pool) and returns what was installed
// at `spec.target`. The target's folder must exist.
boost::asio::awaitable<Result<DownloadedFile>> download_verified(const HttpClient& client, DownloadSpec spec);

// The same on the calling thread (blocking; never on an io thread).
Result<DownloadedFile> download_verified_blocking(const HttpClient& client, DownloadSpec spec);

} // namespace pylo
