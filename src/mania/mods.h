#pragma once
// osu!stable's mod bits as far as the osu!mania calculation reads them. Internal.

#include <cstdint>
#include <optional>

namespace pylo::mania::detail {

inline constexpr std::uint32_t kNoFail = 1u << 0;
inline constexpr std::uint32_t kEasy = 1u << 1;
inline constexpr std::uint32_t kDoubleTime = 1u << 6;
inline constexpr std::uint32_t kHalfTime = 1u << 8;
inline constexpr std::uint32_t kNightcore = 1u << 9; // always set together with kDoubleTime
inline constexpr std::uint32_t kKey4 = 1u << 15;
inline constexpr std::uint32_t kKey5 = 1u << 16;
inline constexpr std::uint32_t kKey6 = 1u << 17;
inline constexpr std::uint32_t kKey7 = 1u << 18;
inline constexpr std::uint32_t kKey8 = 1u << 19;
inline constexpr std::uint32_t kKey9 = 1u << 24;
inline constexpr std::uint32_t kKey1 = 1u << 26;
inline constexpr std::uint32_t kKey3 = 1u << 27;
inline constexpr std::uint32_t kKey2 = 1u << 28;

// The speed of play: DT's bit gives 1.5 (osu!stable sets it for NC too), else HT's 0.75, else 1.
inline double clock_rate(std::uint32_t mods) {
    if ((mods & kDoubleTime) != 0) return 1.5;
    if ((mods & kHalfTime) != 0) return 0.75;
    return 1.0;
}

// The key count a key mod asks a converted map for.
inline std::optional<float> mania_keys(std::uint32_t mods) {
    static constexpr std::pair<std::uint32_t, float> kKeys[] = {
        {kKey1, 1.0f}, {kKey2, 2.0f}, {kKey3, 3.0f}, {kKey4, 4.0f}, {kKey5, 5.0f},
        {kKey6, 6.0f}, {kKey7, 7.0f}, {kKey8, 8.0f}, {kKey9, 9.0f},
    };
    for (const auto& [bit, keys] : kKeys) {
        if ((mods & bit) != 0) return keys;
    }
    return std::nullopt;
}

} // namespace pylo::mania::detail
