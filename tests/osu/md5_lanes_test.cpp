#include "osu/md5_lanes.h"

#include "osu/md5_file.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace pylo {
namespace {

TEST(Md5Lanes, KnownDigests) {
    Md5Lanes lanes(Md5LaneWidth::Sse2);
    lanes.start(0, "");
    lanes.start(2, "The quick brown fox jumps over the lazy dog");
    while (lanes.busy(0) || lanes.busy(2)) {
        const unsigned done = lanes.run();
        ASSERT_NE(done, 0u);
        if (done & 1u) {
            EXPECT_EQ(lanes.take(0), "d41d8cd98f00b204e9800998ecf8427e");
        }
        if (done & 4u) {
            EXPECT_EQ(lanes.take(2), "9e107d9d372bb6826bd81d3542a419d6");
        }
    }
    EXPECT_EQ(lanes.run(), 0u);
}

// Messages of every length around the block and padding edges, and some long ones, fed to the
// lanes as each frees up: every digest as OpenSSL gives it, in the widest registers and in SSE2.
TEST(Md5Lanes, EveryLengthAsOpenSslHashesIt) {
    for (const Md5LaneWidth width : {Md5LaneWidth::Widest, Md5LaneWidth::Sse2}) {
        std::mt19937_64 rng(1321);
        std::vector<std::string> messages;
        for (std::size_t n = 0; n <= 200; ++n)
            messages.emplace_back(n, '\0');
        for (std::size_t n : {1000u, 4095u, 4096u, 65537u, 300000u})
            messages.emplace_back(n, '\0');
        for (std::string& m : messages)
            for (char& c : m)
                c = static_cast<char>(rng());
        std::shuffle(messages.begin(), messages.end(), rng);

        Md5Lanes lanes(width);
        std::size_t next = 0, checked = 0;
        std::size_t in_lane[Md5Lanes::kLanes] = {};
        for (;;) {
            for (std::size_t l = 0; l < Md5Lanes::kLanes && next < messages.size(); ++l)
                if (!lanes.busy(l) && rng() % 4 != 0) { // now and then a lane stays free
                    in_lane[l] = next;
                    lanes.start(l, messages[next++]);
                }
            if (!lanes.any_busy()) {
                if (next == messages.size()) break;
                continue;
            }
            const unsigned done = lanes.run();
            ASSERT_NE(done, 0u);
            for (std::size_t l = 0; l < Md5Lanes::kLanes; ++l) {
                if (!(done & (1u << l))) continue;
                const std::string& m = messages[in_lane[l]];
                EXPECT_EQ(lanes.take(l), md5_hex(m).value()) << "length " << m.size();
                ++checked;
            }
        }
        EXPECT_EQ(checked, messages.size());
    }
}

} // namespace
} // namespace pylo
