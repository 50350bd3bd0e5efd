#pragma once
// Making sure FFmpeg and FFprobe are present and working before anything is rendered: probe
// both, and when either fails download the public release-essentials archive with its
// ".sha256", extract the two tools into `bin/ffmpeg`, clean up and probe again.
//
// The archive is streamed to a hidden sibling of `ffmpeg-release-essentials-{uuid}.zip` in the
// data folder with a 256 MiB cap and its digest checked; the tools are taken from the archive by
// their fixed names only (never a path named inside the archive), each capped at 128 MiB, go
// through the staging folder `ffmpeg-install-{uuid}` and replace the installed ones by rename
// with their executable bit. The archive and the staging folder are removed on every way out.
// One process-wide lock serialises installs: a second caller waits, then finds the tools.

#include "base/error.h"
#include "records/runtime_records.h"
#include "state/paths.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct zip;

namespace pylo {

class AppHandle;

inline constexpr std::uint64_t kFfmpegArchiveLimit = 268435456; // 256 MiB
inline constexpr std::uint64_t kFfmpegToolLimit = 134217728;    // 128 MiB

// The first piece of `text` (split at Unicode white space, '*' and '=') that is 64 hexadecimal
// digits, in lower case; else Binary "FFmpeg SHA-256 manifest did not contain a valid hash".
Result<std::string> parse_ffmpeg_sha256(std::string_view text);

// Finds the first entry named `exe_name` at the top or ending in "/bin/{exe_name}" (backslashes
// read as '/', ASCII case ignored) and writes it to `destination` (mode 0755).
Status extract_zip_tool(zip* archive, std::string_view exe_name, const std::filesystem::path& destination);

// Extracts both tools into `staging` and installs them into `target` (ffmpeg.exe first).
// Leaves `staging` for the caller to remove.
Status install_ffmpeg_from_zip(const std::filesystem::path& archive, const std::filesystem::path& staging,
                               const std::filesystem::path& target);

struct FfmpegInstall {
    std::filesystem::path directory; // the managed tools folder
    std::uint64_t archive_bytes = 0;
};

// Downloads, verifies and installs both tools, whatever the probes say; logs
// "FFmpeg and FFprobe installed at {} ({:.2} MiB)". No progress record, no app:state.
boost::asio::awaitable<Result<FfmpegInstall>> download_and_install_ffmpeg(AppHandle& app);

// The progress record the installation shows while it downloads.
BenchmarkProgress ffmpeg_download_progress();

// Probes both tools of the build the configured renderer needs. The Windows build: when either
// fails, sets the benchmark progress ffmpeg_download_progress(), logs it, installs, probes again
// and sends app:state; a tool still failing after the install is kind Process with
// ffmpeg_tools_note's text. The system's build is never downloaded: a tool that fails is kind
// Process with ffmpeg_tools_note's text (kSystemFfmpegMissing when it is found nowhere).
boost::asio::awaitable<Status> ensure_ffmpeg_tools(AppHandle& app);

} // namespace pylo
