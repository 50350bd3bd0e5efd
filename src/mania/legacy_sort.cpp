#include "mania/legacy_sort.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace pylo::mania::detail {

namespace {

// Orders doubles totally (as IEEE 754 totalOrder): -0 < +0, NaNs at the ends.
std::int64_t total_key(double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

int total_cmp(const HitObject& a, const HitObject& b) {
    std::int64_t ka = total_key(a.start_time);
    std::int64_t kb = total_key(b.start_time);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

constexpr std::size_t kQuickSortDepthThreshold = 32;

void swap_if_greater(HitObject* keys, std::size_t a, std::size_t b) {
    if (a != b && total_cmp(keys[a], keys[b]) > 0) std::swap(keys[a], keys[b]);
}

void down_heap(HitObject* keys, std::size_t i, std::size_t n, std::size_t lo) {
    while (i <= n / 2) {
        std::size_t child = 2 * i;
        if (child < n && total_cmp(keys[lo + child - 1], keys[lo + child]) < 0) ++child;
        if (total_cmp(keys[lo + i - 1], keys[lo + child - 1]) >= 0) break;
        std::swap(keys[lo + i - 1], keys[lo + child - 1]);
        i = child;
    }
}

void heap_sort(HitObject* keys, std::size_t lo, std::size_t hi) {
    std::size_t n = hi - lo + 1;
    for (std::size_t i = n / 2; i >= 1; --i)
        down_heap(keys, i, n, lo);
    for (std::size_t i = n; i >= 2; --i) {
        if (lo != lo + i - 1) std::swap(keys[lo], keys[lo + i - 1]);
        down_heap(keys, 1, i - 1, lo);
    }
}

// The pivot is re-read from its slot on every comparison (it is not copied out), exactly as the
// reference ordering does; this decides where equal keys land.
// `n` is the length of the whole array: the scans stay inside it even for orders that would make
// the reference run off its end (it would abort there).
void depth_limited_quick_sort(HitObject* keys, std::size_t n, std::size_t left, std::size_t right,
                              std::size_t depth_limit) {
    for (;;) {
        if (depth_limit == 0) {
            heap_sort(keys, left, right);
            return;
        }

        std::size_t i = left;
        std::size_t j = right;
        std::size_t mid = i + ((j - i) >> 1);

        swap_if_greater(keys, i, mid);
        swap_if_greater(keys, i, j);
        swap_if_greater(keys, mid, j);

        for (;;) {
            while (i + 1 < n && keys[i].start_time < keys[mid].start_time)
                ++i;
            while (j > 0 && keys[mid].start_time < keys[j].start_time)
                --j;

            if (i < j) {
                std::swap(keys[i], keys[j]);
            } else if (i > j) {
                break;
            }

            ++i;
            j = j == 0 ? 0 : j - 1;
            if (i > j) break;
        }

        --depth_limit;

        // Unsigned arithmetic as in the reference: `right - i` wraps when i passes right.
        std::size_t left_len = j >= left ? j - left : 0;
        if (left_len <= right - i) {
            if (left < j) depth_limited_quick_sort(keys, n, left, j, depth_limit);
            left = i;
        } else {
            if (i < right) depth_limited_quick_sort(keys, n, i, right, depth_limit);
            right = j;
        }

        if (left >= right) break;
    }
}

} // namespace

void sort_by_start_time(std::vector<HitObject>& objects) {
    auto less = [](const HitObject& a, const HitObject& b) { return total_cmp(a, b) < 0; };
    // Files are nearly always in order already; a stable sort would then change nothing.
    if (std::is_sorted(objects.begin(), objects.end(), less)) return;
    std::stable_sort(objects.begin(), objects.end(), less);
}

void legacy_sort(std::vector<HitObject>& objects) {
    if (objects.size() < 2) return;
    depth_limited_quick_sort(objects.data(), objects.size(), 0, objects.size() - 1, kQuickSortDepthThreshold);
}

} // namespace pylo::mania::detail
