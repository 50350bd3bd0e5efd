/*
 * Creates on disk the folders that detect_osu_stable is given to recognise, then works with the
 * paths that detection returned. Tests add beatmaps below the Songs folder and can write an
 * osu!.db into the detected root, so the code under test meets real files.
 */
#pragma once
// A fake osu!stable installation in a sandbox, filled with copies of the fixture beatmaps.

#include "osu/osu_stable.h"

#include "osu_files.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace pylo::testing {

// Fixture maps with the MD5 of their bytes (from the fixtures' README).
struct FixtureMap {
    // Nothing here computes the hash, and tests use md5 as a cache key, so a changed fixture file
    // needs a new md5 as well.
    const char* relative;
    const char* md5;
};
inline constexpr FixtureMap kPi{"maps/mania/pi_4k.osu", "570c730970513ca195c38f89e21d893f"};
inline constexpr FixtureMap kFutureSon{"maps/mania/rosu_1638954_4k.osu", "b750305d331c6801c494062e7843c487"};
inline constexpr FixtureMap kChemistry{"maps/mania/chemistry_7k_ln_in_osudb.osu",
                                       "5d2fe3e622f42958aa8eef90097e045a"};
inline constexpr FixtureMap kRebirth{"maps/mania/rebirth_7k_ln_largest.osu",
                                     "8d4f00ad9aafa0b76b113b64a81ab202"};

class StableInstall {
  public:
    explicit StableInstall(const Sandbox& sandbox) : root_(sandbox.path("osu!")) {
        // The folders must exist before the detection below looks at them.
        std::filesystem::create_directories(root_ / "Data" / "r");
        std::filesystem::create_directories(root_ / "Songs");
        auto detected = detect_osu_stable(root_.string(), std::nullopt);
        EXPECT_TRUE(detected.ok()) << (detected.ok() ? "" : detected.error().display());
        // If detection fails, the failure is recorded and paths_ stays default-constructed.
        if (detected.ok()) paths_ = *detected;
    }

    const OsuStablePaths& paths() const { return paths_; }
    std::filesystem::path songs() const { return paths_.songs_dir; }

    // Copies a fixture map to Songs/<folder>/<name> and returns the copy's path.
    std::filesystem::path add_map(const FixtureMap& map, const std::string& folder,
                                  const std::string& name) const {
        // The folder may have several levels, such as "3 ARCIEN/deep/er"; missing ones are created
        // before the copy.
        const std::filesystem::path target = songs() / folder / name;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(osu_fixture(map.relative), target,
                                   std::filesystem::copy_options::overwrite_existing);
        return target;
    }

    void write_osu_db(const std::vector<DbEntrySpec>& entries) const {
        // The entries are the caller's own: nothing ties them to the maps that add_map has copied.
        write_file(paths_.root / "osu!.db", build_osu_db(20210130, entries).data());
    }

  private:
    std::filesystem::path root_;
    OsuStablePaths paths_;
};

} // namespace pylo::testing
