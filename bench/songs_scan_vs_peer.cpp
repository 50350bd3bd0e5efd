// The Songs scan beside the plain hashing of the same files (songs_scan_paired.h): 5,000 `.osu`
// in 1,000 sets, copies of eight real beatmaps of 3 to 49 KB (116 MB).

#include "songs_scan_paired.h"

int main(int argc, char** argv) {
    return songs_bench::run(argc, argv,
                            {.sets = 1000,
                             .difficulties_per_set = 5,
                             .maps = {"mania/pi_4k.osu", "mania/rosu_1638954_4k.osu",
                                      "mania/chemistry_7k_ln_in_osudb.osu", "other/ppy_1450162_osu.osu",
                                      "other/rosu_2785319_osu.osu", "other/rosu_2118524_catch.osu",
                                      "other/rosu_1028484_taiko.osu", "mania/magicvlgirl_4k.osu"}},
                            "SongsScan");
}
