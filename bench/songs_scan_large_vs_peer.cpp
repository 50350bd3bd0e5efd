// The Songs scan beside the plain hashing of the same files (songs_scan_paired.h) on larger
// beatmaps: 800 `.osu` in 200 sets, copies of the fixtures' six long maps of 120 to 590 KB
// (about 280 MB), where hashing and parsing meet memory rather than the caches.

#include "songs_scan_paired.h"

int main(int argc, char** argv) {
    return songs_bench::run(argc, argv,
                            {.sets = 200,
                             .difficulties_per_set = 4,
                             .maps = {"mania/azimuth_7k_long.osu", "mania/zenith_7k_long.osu",
                                      "mania/luminal_4k_long.osu", "mania/rebirth_7k_ln_largest.osu",
                                      "mania/aegleseeker_7k_ln.osu", "mania/kamah_4k_ln.osu"}},
                            "SongsScanLarge");
}
