#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "mania/calculator.h"
#include "mania/decoder.h"

namespace pylo::mania {

namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string error_text(int err, const char* fallback) {
    return err != 0 ? std::error_code(err, std::generic_category()).message() : std::string(fallback);
}

} // namespace

Result<Beatmap> decode_beatmap(std::string_view bytes) {
    detail::BeatmapBuilder builder;
    builder.expect_bytes(bytes.size());
    detail::LineSplitter splitter(builder);
    splitter.feed(bytes);
    splitter.finish();
    return std::move(builder).finish();
}

Result<Beatmap> decode_beatmap_file(const std::filesystem::path& path) {
    // A plain read-only open takes no lock: other programs may go on reading, writing or deleting
    // the file (what we read is then whatever the file held as we read it).
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        int err = errno;
        return AppError::process(
            fmt::format("cannot open {}: {}", path.string(), error_text(err, "unknown error")));
    }
    // Our own buffer does the buffering; the stream's would only copy twice.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);

    detail::BeatmapBuilder builder;
    std::error_code size_error;
    std::uintmax_t size = std::filesystem::file_size(path, size_error);
    if (!size_error) builder.expect_bytes(static_cast<std::size_t>(std::min<std::uintmax_t>(size, SIZE_MAX)));
    detail::LineSplitter splitter(builder);
    char buffer[kReadBufferSize];
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        if (n > 0) splitter.feed(std::string_view(buffer, n));
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) {
                int err = errno;
                return AppError::process(
                    fmt::format("cannot read {}: {}", path.string(), error_text(err, "read error")));
            }
            break;
        }
    }
    splitter.finish();
    return std::move(builder).finish();
}

} // namespace pylo::mania
