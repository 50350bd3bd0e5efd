#pragma once
// MD5 of several messages side by side, for hashing many files on one thread (the Songs scan).
// MD5 is one long chain of dependent steps, so one message keeps a processor core far from busy;
// eight messages in the 32-bit lanes of AVX2 registers (or two groups of four in SSE2 registers,
// where the processor has no AVX2) take little longer than one. A lane that finishes takes the
// next message at once, so lanes stay busy whatever the lengths.
//
// Gives exactly what md5_hex gives. Not thread-safe: one object per thread. Where SSE2 is missing
// the lanes are hashed one after another with OpenSSL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pylo {

// The registers the lanes use: the widest the processor has, or SSE2 (for tests of that path).
enum class Md5LaneWidth { Widest, Sse2 };

class Md5Lanes {
  public:
    static constexpr std::size_t kLanes = 8;

    explicit Md5Lanes(Md5LaneWidth width = Md5LaneWidth::Widest);

    // Starts hashing `bytes` in the free lane `lane`; the bytes must stay valid and unchanged
    // until the lane is done.
    void start(std::size_t lane, std::string_view bytes);
    bool busy(std::size_t lane) const { return lanes_[lane].busy; }
    bool any_busy() const;

    // Advances the busy lanes until at least one is done; returns the done lanes as bits
    // (bit i for lane i), 0 when no lane is busy.
    unsigned run();

    // The digest of a done lane as 32 lower-case hexadecimal digits; the lane is free again.
    // Empty only where OpenSSL does the hashing and fails (out of memory).
    std::string take(std::size_t lane);

  private:
    struct Lane {
        std::string_view bytes;
        const unsigned char* data = nullptr;
        std::size_t full_blocks = 0; // 64-byte blocks taken from the message itself
        std::size_t tail_blocks = 0; // 1 or 2 blocks of the message's end and the padding
        std::size_t next_block = 0;
        alignas(16) unsigned char tail[128]{};
        std::array<std::uint32_t, 4> state{};
        bool busy = false;
        bool done = false;
    };

    const unsigned char* block(const Lane& lane) const;
    // The next block of a busy lane (counted as taken), or an idle block for a free one.
    const unsigned char* advance(Lane& lane);
    void run_group4(std::size_t first, std::size_t steps);
    void run_group8(std::size_t steps);

    std::array<Lane, kLanes> lanes_{};
    bool wide_ = false;
};

} // namespace pylo
