// Replay reader on arbitrary bytes.
#include "fuzz_checks.h"
#include "osu/osr_replay.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylo;
    const auto replay = parse_osr_replay(std::string_view(reinterpret_cast<const char*>(data), size));
    if (replay.ok()) {
        // An accepted replay has at least one byte and starts with 3; testing the size first keeps
        // data[0] from being read on empty input.
        fuzz::check(size >= 1 && data[0] == 3);
        fuzz::check_utf8(replay->beatmap_md5);
        fuzz::check_utf8(replay->player_name);
        fuzz::check(!trim_unicode_space(replay->beatmap_md5).empty());
        // The counts must fit a signed 16-bit number, so 32767 passes and 32768 aborts.
        for (std::int64_t n : {replay->n300, replay->n100, replay->n50, replay->geki, replay->katu,
                               replay->miss, replay->max_combo})
            fuzz::check(n >= -32768 && n <= 32767);
    } else {
        // Refusing the bytes is fine, but only with kind Process.
        fuzz::check(replay.error().kind() == AppError::Kind::Process);
    }
    return 0;
}
