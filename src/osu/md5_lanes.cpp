/*
 * Hashes up to eight separate messages side by side, one MD5 state per lane. start() splits a
 * message into whole blocks, read in place, and a padded tail held in the lane. run() moves the
 * busy lanes forward by the same number of blocks, as one group of eight or as groups of four, and
 * take() turns a finished state into text and frees the lane. Between runs the states rest in
 * lanes_ as plain integers; the group functions gather them into registers and scatter them back.
 * Without SSE2 the lanes only keep count, and take() does the hashing through md5_hex.
 */
#include "osu/md5_lanes.h"

#include "osu/md5_file.h"
#include "records/text.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
// Eight lanes in AVX2 registers where the processor has them (chosen at run time).
#define PYLO_MD5_AVX2 1
#include <immintrin.h>
#endif
#endif

namespace pylo {

namespace {

constexpr std::array<std::uint32_t, 4> kInitialState = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// RFC 1321: the sine table, the shift of each step and the message word each step adds.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// Step 17, for example, adds word (5 * 17 + 1) % 16 = 86 % 16 = 6. Every result lies in 0 to 15,
// so it is a valid index into the 16 words of a block.
constexpr int word_of(int step) {
    return step < 16   ? step
           : step < 32 ? (5 * step + 1) % 16
           : step < 48 ? (3 * step + 5) % 16
                       : (7 * step) % 16;
}

#if defined(__SSE2__)

// SSE2 has no rotate instruction, so two shifts are joined: for S = 7 the top 7 bits come back at
// the bottom through the right shift by 25. S must lie in 1 to 31; kShift holds 4 to 23.
template <int S> __m128i rotate_left(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(x, S), _mm_srli_epi32(x, 32 - S));
}

template <int Step> inline void md5_step(__m128i& a, __m128i b, __m128i c, __m128i d, const __m128i* words) {
    __m128i f;
    // The first two cases are bitwise selections: b chooses between c and d, then d chooses
    // between b and c. The last needs the complement of d, made by an exclusive or with all ones.
    if constexpr (Step < 16)
        f = _mm_or_si128(_mm_and_si128(b, c), _mm_andnot_si128(b, d));
    else if constexpr (Step < 32)
        f = _mm_or_si128(_mm_and_si128(d, b), _mm_andnot_si128(d, c));
    else if constexpr (Step < 48)
        f = _mm_xor_si128(_mm_xor_si128(b, c), d);
    else
        f = _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
    // The additions wrap modulo 2^32 in each lane, as MD5 requires. The cast to int only suits the
    // intrinsic's parameter; the bits stay the same.
    f = _mm_add_epi32(_mm_add_epi32(f, a),
                      _mm_add_epi32(_mm_set1_epi32(static_cast<int>(kSine[Step])), words[word_of(Step)]));
    a = _mm_add_epi32(b, rotate_left<kShift[Step]>(f));
}

// Steps Step to 63; the four variables rotate by one place each step.
template <int Step>
inline void md5_steps(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const __m128i* words) {
    if constexpr (Step < 64) {
        md5_step<Step>(a, b, c, d, words);
        // Passing d, a, b, c renames the variables instead of moving them, so step 1 updates d and
        // step 2 updates c. As 64 is a multiple of four, the caller's a to d end up in their own
        // places.
        md5_steps<Step + 1>(d, a, b, c, words);
    }
}

// One 64-byte block for each of the four lanes.
void compress4(__m128i state[4], const unsigned char* const blocks[4]) {
    __m128i words[16];
    // The loads are unaligned because a message may begin at any address. x86 is little-endian, as
    // MD5's words are, so no bytes are swapped.
    for (int k = 0; k < 4; ++k) {
        // Four words of each lane, transposed so that each vector holds one word of every lane.
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[0] + 16 * k));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[1] + 16 * k));
        const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[2] + 16 * k));
        const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[3] + 16 * k));
        // With lanes A to D, t0 is A0 B0 A1 B1 and t1 is C0 D0 C1 D1; joining their low halves
        // gives A0 B0 C0 D0, word 0 of every lane.
        const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
        const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
        const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
        const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
        words[4 * k + 0] = _mm_unpacklo_epi64(t0, t1);
        words[4 * k + 1] = _mm_unpackhi_epi64(t0, t1);
        words[4 * k + 2] = _mm_unpacklo_epi64(t2, t3);
        words[4 * k + 3] = _mm_unpackhi_epi64(t2, t3);
    }
    __m128i a = state[0], b = state[1], c = state[2], d = state[3];
    md5_steps<0>(a, b, c, d, words);
    // The steps worked on copies, since MD5 adds the state from before the block to the result.
    // This sum is the input of the next block.
    state[0] = _mm_add_epi32(state[0], a);
    state[1] = _mm_add_epi32(state[1], b);
    state[2] = _mm_add_epi32(state[2], c);
    state[3] = _mm_add_epi32(state[3], d);
}

#if defined(PYLO_MD5_AVX2)
#pragma GCC push_options
#pragma GCC target("avx2")

template <int S> __m256i rotate_left8(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

template <int Step> inline void md5_step8(__m256i& a, __m256i b, __m256i c, __m256i d, const __m256i* words) {
    __m256i f;
    if constexpr (Step < 16)
        f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d));
    else if constexpr (Step < 32)
        f = _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c));
    else if constexpr (Step < 48)
        f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
    else
        f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
    f = _mm256_add_epi32(
        _mm256_add_epi32(f, a),
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(kSine[Step])), words[word_of(Step)]));
    a = _mm256_add_epi32(b, rotate_left8<kShift[Step]>(f));
}

template <int Step>
inline void md5_steps8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, const __m256i* words) {
    if constexpr (Step < 64) {
        md5_step8<Step>(a, b, c, d, words);
        md5_steps8<Step + 1>(d, a, b, c, words);
    }
}

// One 64-byte block for each of eight lanes.
void compress8(__m256i state[4], const unsigned char* const blocks[8]) {
    __m256i words[16];
    for (int k = 0; k < 2; ++k) {
        // Eight words of each lane, transposed so that each vector holds one word of every lane.
        __m256i r[8];
        for (int l = 0; l < 8; ++l)
            r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[l] + 32 * k));
        __m256i t[8], u[8];
        // AVX2 unpacking works within each 128-bit half, so lanes 0 to 3 and 4 to 7 are transposed
        // apart, and each u vector holds two different words of four lanes.
        for (int h = 0; h < 2; ++h) {
            t[4 * h + 0] = _mm256_unpacklo_epi32(r[4 * h + 0], r[4 * h + 1]);
            t[4 * h + 1] = _mm256_unpackhi_epi32(r[4 * h + 0], r[4 * h + 1]);
            t[4 * h + 2] = _mm256_unpacklo_epi32(r[4 * h + 2], r[4 * h + 3]);
            t[4 * h + 3] = _mm256_unpackhi_epi32(r[4 * h + 2], r[4 * h + 3]);
            u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]); // words 0 and 4
            u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]); // words 1 and 5
            u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]); // words 2 and 6
            u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]); // words 3 and 7
        }
        // 0x20 joins the low halves and 0x31 the high halves, bringing the two sets of lanes
        // together. With k = 1 and w = 2 this fills words 10 and 14.
        for (int w = 0; w < 4; ++w) {
            words[8 * k + w] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x20);
            words[8 * k + w + 4] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x31);
        }
    }
    __m256i a = state[0], b = state[1], c = state[2], d = state[3];
    md5_steps8<0>(a, b, c, d, words);
    state[0] = _mm256_add_epi32(state[0], a);
    state[1] = _mm256_add_epi32(state[1], b);
    state[2] = _mm256_add_epi32(state[2], c);
    state[3] = _mm256_add_epi32(state[3], d);
}

#pragma GCC pop_options
#endif

#endif

constexpr unsigned char kIdle[64] = {}; // what a free lane hashes, for nothing

} // namespace

Md5Lanes::Md5Lanes(Md5LaneWidth width) {
#if defined(PYLO_MD5_AVX2)
    // wide_ stays false when the caller asks for Sse2 or the processor lacks AVX2; run() then
    // works in groups of four.
    wide_ = width == Md5LaneWidth::Widest && __builtin_cpu_supports("avx2");
#else
    (void)width;
#endif
}

// Nothing is hashed yet. The whole view is kept as well, because take() needs it where SSE2 is
// missing.
void Md5Lanes::start(std::size_t lane_index, std::string_view bytes) {
    Lane& lane = lanes_[lane_index];
    lane.bytes = bytes;
    lane.data = reinterpret_cast<const unsigned char*>(bytes.data());
    lane.full_blocks = bytes.size() / 64;
    lane.next_block = 0;
    // The last partial block, the 0x80 byte, zeros and the length in bits (little-endian).
    const std::size_t rest = bytes.size() % 64;
    // The 0x80 byte and the 8-byte length need 9 bytes, so at most 55 message bytes fit beside
    // them in one block. A message of 120 bytes has one full block and 56 bytes left, hence two
    // tail blocks.
    lane.tail_blocks = rest < 56 ? 1 : 2;
    // Clears what an earlier message left in this lane; the zeros also serve as the padding.
    std::memset(lane.tail, 0, sizeof lane.tail);
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (rest > 0) std::memcpy(lane.tail, bytes.data() + 64 * lane.full_blocks, rest);
    lane.tail[rest] = 0x80;
    std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    unsigned char* length = lane.tail + 64 * lane.tail_blocks - 8;
    for (int i = 0; i < 8; ++i, bits >>= 8)
        length[i] = static_cast<unsigned char>(bits & 0xFF);
    lane.state = kInitialState;
    lane.busy = true;
    lane.done = false;
}

// A done lane still waiting for take() does not count here, though busy() reports it.
bool Md5Lanes::any_busy() const {
    return std::any_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.busy && !l.done; });
}

// For a 130-byte message, blocks 0 and 1 come from the message and block 2 from the tail. The
// caller must make sure that a block is left; run() does so by its choice of steps.
const unsigned char* Md5Lanes::block(const Lane& lane) const {
    if (lane.next_block < lane.full_blocks) return lane.data + 64 * lane.next_block;
    return lane.tail + 64 * (lane.next_block - lane.full_blocks);
}

// A done lane gets idle blocks too, and they change its state, so take its digest before the next
// run().
const unsigned char* Md5Lanes::advance(Lane& lane) {
    if (!lane.busy || lane.done) return kIdle;
    const unsigned char* b = block(lane);
    ++lane.next_block;
    return b;
}

#if defined(__SSE2__)

// The states stay in registers for all the steps, so gathering and scattering cost once per run,
// not once per block.
void Md5Lanes::run_group4(std::size_t first, std::size_t steps) {
    alignas(16) std::uint32_t words[4][4];
    __m128i state[4];
    for (std::size_t v = 0; v < 4; ++v) {
        for (std::size_t l = 0; l < 4; ++l)
            words[v][l] = lanes_[first + l].state[v];
        state[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(words[v]));
    }
    for (std::size_t s = 0; s < steps; ++s) {
        const unsigned char* blocks[4];
        for (std::size_t l = 0; l < 4; ++l)
            blocks[l] = advance(lanes_[first + l]);
        compress4(state, blocks);
    }
    for (std::size_t v = 0; v < 4; ++v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(words[v]), state[v]);
        for (std::size_t l = 0; l < 4; ++l)
            lanes_[first + l].state[v] = words[v][l];
    }
}

#endif

#if defined(PYLO_MD5_AVX2)

__attribute__((target("avx2"))) void Md5Lanes::run_group8(std::size_t steps) {
    alignas(32) std::uint32_t words[4][8];
    __m256i state[4];
    for (std::size_t v = 0; v < 4; ++v) {
        for (std::size_t l = 0; l < 8; ++l)
            words[v][l] = lanes_[l].state[v];
        state[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[v]));
    }
    for (std::size_t s = 0; s < steps; ++s) {
        const unsigned char* blocks[8];
        for (std::size_t l = 0; l < 8; ++l)
            blocks[l] = advance(lanes_[l]);
        compress8(state, blocks);
    }
    for (std::size_t v = 0; v < 4; ++v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[v]), state[v]);
        for (std::size_t l = 0; l < 8; ++l)
            lanes_[l].state[v] = words[v][l];
    }
}

#endif

unsigned Md5Lanes::run() {
    // As many blocks as the lane nearest its end has left: then no lane runs past its end.
    std::size_t steps = std::numeric_limits<std::size_t>::max();
    // With 5, 3 and 3 blocks left, steps is 3: the last two lanes end and the first has 2 to go. A
    // busy lane that is not done has at least one block left, so steps is never 0.
    for (const Lane& lane : lanes_)
        if (lane.busy && !lane.done)
            steps = std::min(steps, lane.full_blocks + lane.tail_blocks - lane.next_block);
    if (steps == std::numeric_limits<std::size_t>::max()) return 0;
    // Which lanes end now, known before the blocks are taken.
    unsigned done = 0;
    // advance() moves next_block, so this comparison would fail after the blocks are taken.
    for (std::size_t l = 0; l < kLanes; ++l) {
        const Lane& lane = lanes_[l];
        if (lane.busy && !lane.done && lane.full_blocks + lane.tail_blocks - lane.next_block == steps)
            done |= 1u << l;
    }

#if defined(__SSE2__)
#if defined(PYLO_MD5_AVX2)
    if (wide_) {
        run_group8(steps);
    } else
#endif
    {
        // Four lanes at a time; a group without a busy lane is left out.
        for (std::size_t first = 0; first < kLanes; first += 4) {
            bool busy = false;
            for (std::size_t l = first; l < first + 4; ++l)
                busy = busy || (lanes_[l].busy && !lanes_[l].done);
            if (busy) run_group4(first, steps);
        }
    }
#endif
    // Without SSE2 no block is hashed here: take() hashes a done lane's bytes through OpenSSL.
    for (std::size_t l = 0; l < kLanes; ++l)
        if (done & (1u << l)) lanes_[l].done = true;
    return done;
}

// Call this only for a lane that run() has reported; the state is not checked for being final.
std::string Md5Lanes::take(std::size_t lane_index) {
    Lane& lane = lanes_[lane_index];
    lane.busy = false;
    lane.done = false;
#if defined(__SSE2__)
    unsigned char digest[16];
    // Each state word goes out low byte first: 0x67452301 would give 01 23 45 67.
    for (std::size_t v = 0; v < 4; ++v)
        for (std::size_t i = 0; i < 4; ++i)
            digest[4 * v + i] = static_cast<unsigned char>(lane.state[v] >> (8 * i));
    return text::to_hex(std::span<const std::uint8_t>(digest, 16));
#else
    // The message is first read here, so its bytes must still be valid at this call.
    Result<std::string> digest = md5_hex(lane.bytes);
    return digest.ok() ? std::move(digest).value() : std::string();
#endif
}

} // namespace pylo
