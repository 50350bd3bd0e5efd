// Beatmap parser on arbitrary bytes: it never fails, so its invariants are checked, and its
// result against the plain reference parser of the tests (osu_parse_reference.h).
#include "fuzz_checks.h"
#include "osu/beatmap_info.h"
#include "osu_parse_reference.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pylo;
    const auto info =
        parse_osu_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.osu", "MD5");
    // The hash goes in as "MD5" and has to come back in lower case.
    fuzz::check(info.md5 == "md5");
    fuzz::check_utf8(info.artist);
    fuzz::check_utf8(info.title);
    fuzz::check_utf8(info.version);
    fuzz::check(info.key_count <= 18);
    fuzz::check(std::isnan(info.cs) ? info.key_count == 0 : true);
    fuzz::check(info.bpm >= 0.0);
    // Each note needs at least one input byte; the sum is taken in 64 bits so that two large
    // counts cannot wrap below the size.
    fuzz::check(std::uint64_t{info.long_note_count} + info.normal_note_count <= size);

    BeatmapInfo plain = testing::reference::reference_parse_osu_bytes(
        std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.osu", "MD5");
    BeatmapInfo fast = info;
    for (auto field : {&BeatmapInfo::hp, &BeatmapInfo::cs, &BeatmapInfo::od, &BeatmapInfo::bpm}) {
        // Comparing bits lets equal NaNs match, which == would refuse, and tells 0.0 from -0.0,
        // which == would not.
        fuzz::check(std::bit_cast<std::uint64_t>(fast.*field) == std::bit_cast<std::uint64_t>(plain.*field));
        // Zeroed in both copies, since a NaN left here would make the whole-record comparison
        // below fail.
        fast.*field = plain.*field = 0.0;
    }
    fuzz::check(fast == plain);
    return 0;
}
