// Track storage: every reset gives zeros, whatever the storage held before, prepare() gives zero
// guards, and reads follow the track rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "demod/track.h"

namespace tolvane {
namespace {

bool all_zero(const Track& t) {
    return std::all_of(t.store.begin(), t.store.end(), [](float v) { return v == 0.0f; });
}

TEST(Track, EveryResetIsAllZero) {
    // Small and large, the same size again, then smaller and larger than before: each time over
    // values written everywhere.
    Track t;
    for (int64_t n : {int64_t{10}, int64_t{3} << 20, int64_t{3} << 20, int64_t{1000},
                      int64_t{5} << 20, int64_t{0}}) {
        t.reset(n);
        ASSERT_EQ(t.valid, n);
        ASSERT_EQ(t.store.size(), static_cast<size_t>(n + 2 * kTrackGuard));
        EXPECT_TRUE(all_zero(t)) << n;
        std::fill(t.store.begin(), t.store.end(), 7.5f);
    }
    t.release();
    EXPECT_TRUE(t.store.empty());
    EXPECT_EQ(t.valid, 0);
}

// prepare() leaves the valid entries to the writer but always gives zero guards, over storage
// that held values everywhere; storage that fits is kept.
TEST(Track, PrepareGivesZeroGuardsAndKeepsStorageThatFits) {
    Track t;
    const float* before = nullptr;
    for (int64_t n : {int64_t{3} << 20, int64_t{1000}, int64_t{3} << 20, int64_t{5} << 20}) {
        const bool fits = t.store.capacity() >= static_cast<size_t>(n + 2 * kTrackGuard);
        t.prepare(n);
        ASSERT_EQ(t.valid, n);
        ASSERT_EQ(t.store.size(), static_cast<size_t>(n + 2 * kTrackGuard));
        if (fits) {
            EXPECT_EQ(t.data(), before) << n;
        }
        for (int64_t i = -kTrackGuard; i < 0; ++i) ASSERT_EQ(t.data()[i], 0.0f) << n << " " << i;
        for (int64_t i = n; i < n + kTrackGuard; ++i) ASSERT_EQ(t.data()[i], 0.0f) << n << " " << i;
        std::fill(t.store.begin(), t.store.end(), 7.5f);
        before = t.data();
    }
}

TEST(Track, ReadsAsZeroOutsideItsValidPart) {
    Track t;
    t.reset(5);
    for (int64_t i = 0; i < 5; ++i) t.data()[i] = static_cast<float>(i + 1);
    EXPECT_EQ(t.at(-1), 0.0f);
    EXPECT_EQ(t.at(0), 1.0f);
    EXPECT_EQ(t.at(4), 5.0f);
    EXPECT_EQ(t.at(5), 0.0f);
    EXPECT_TRUE(t.in_reach(-kTrackGuard, kTrackGuard + 5 + kTrackGuard));
    EXPECT_FALSE(t.in_reach(-kTrackGuard - 1, 2));
    float scratch[4] = {9, 9, 9, 9};
    const float* w = t.window(3, 4, scratch);
    EXPECT_EQ(w[0], 4.0f);
    EXPECT_EQ(w[1], 5.0f);
    EXPECT_EQ(w[2], 0.0f);
    EXPECT_EQ(w[3], 0.0f);
    const float* far = t.window(5 + kTrackGuard, 4, scratch);
    EXPECT_EQ(far, scratch);
    EXPECT_TRUE(std::all_of(far, far + 4, [](float v) { return v == 0.0f; }));
}

} // namespace
} // namespace tolvane
