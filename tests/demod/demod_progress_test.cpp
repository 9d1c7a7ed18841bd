// The demodulation's progress count: read from another thread while the stage runs, it only rises,
// ends at the total of track values, starts again on every run, and changes nothing in the tracks;
// the cancellation flag stops the stage part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "demod/demod.h"
#include "report/status.h"
#include "tests/demod/demod_fixture.h"

namespace tolvane {
namespace {

TEST(DemodConcurrency, ProgressCountRisesToTheTotalOfTrackValues) {
    double f[kNumSub];
    demodtest::nominal_freqs(f);
    const std::vector<int16_t> x = demodtest::steady_tone(60000, 4000.0, 1035.0, kDefaultTPeriod);
    const DemodPlan plan = demodtest::plan_for(1000, f);
    const Recording rec =
        Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), plan.t_period);
    Tracks plain;
    ASSERT_EQ(demodulate(rec, plan, 1, plain), 0);
    ASSERT_GT(plain.ntrack, 10 * kChunkOut);
    const int64_t total = kNumSub * plain.ntrack;

    DemodProgress dp; // one for every run: each starts it again from 0
    for (int threads : {1, 3, 8}) {
        // Left over from before: the run must start the count again (the total is set after).
        dp.done.store(123 + dp.done.load());
        dp.total.store(0);
        std::atomic<bool> stop{false};
        bool fell = false, overshot = false;
        std::thread watcher([&] {
            int64_t last = 0;
            while (!stop.load()) {
                const int64_t t = dp.total.load();
                const int64_t d = dp.done.load();
                if (t == total && d < last) fell = true;
                if (t == total && d > total) overshot = true;
                if (t == total) last = d;
                std::this_thread::yield();
            }
        });
        Tracks tr;
        const int rc = demodulate(rec, plan, threads, tr, &dp);
        stop.store(true);
        watcher.join();
        ASSERT_EQ(rc, 0) << threads;
        EXPECT_FALSE(fell) << threads;
        EXPECT_FALSE(overshot) << threads;
        EXPECT_EQ(dp.total.load(), total) << threads;
        EXPECT_EQ(dp.done.load(), total) << threads;
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(tr.dif7n[k].store, plain.dif7n[k].store) << threads << " " << k;
            EXPECT_EQ(tr.dmamp[k].store, plain.dmamp[k].store) << threads << " " << k;
        }
    }
}

// The cancellation flag is seen inside the stage: set before the call, no chunk is demodulated;
// set while it runs (here once an eighth of the work is done), the stage stops long before its
// end. A flag that stays false changes no track.
TEST(DemodConcurrency, CancelStopsTheStageInsideAndAFalseFlagChangesNothing) {
    double f[kNumSub];
    demodtest::nominal_freqs(f);
    const std::vector<int16_t> x = demodtest::steady_tone(3000000, 4000.0, 1035.0, kDefaultTPeriod);
    const DemodPlan plan = demodtest::plan_for(1000, f);
    const Recording rec =
        Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), plan.t_period);
    Tracks plain;
    ASSERT_EQ(demodulate(rec, plan, 1, plain), 0);
    const int64_t total = kNumSub * plain.ntrack;
    for (int threads : {1, 3}) {
        std::atomic<bool> never{false};
        Tracks same;
        ASSERT_EQ(demodulate(rec, plan, threads, same, nullptr, nullptr, &never), 0);
        for (int k = 0; k < kNumSub; ++k) {
            EXPECT_EQ(same.dif7n[k].store, plain.dif7n[k].store) << threads << " " << k;
            EXPECT_EQ(same.dmamp[k].store, plain.dmamp[k].store) << threads << " " << k;
        }

        std::atomic<bool> cancel{true};
        DemodProgress dp;
        Tracks before;
        EXPECT_EQ(demodulate(rec, plan, threads, before, &dp, nullptr, &cancel), kStatusUnknown);
        EXPECT_EQ(dp.done.load(), 0) << threads;

        cancel.store(false);
        std::atomic<bool> over{false};
        std::thread watcher([&] {
            while (!over.load() && !cancel.load()) {
                if (dp.total.load() == total && dp.done.load() >= total / 8) cancel.store(true);
                std::this_thread::yield();
            }
        });
        Tracks during;
        const int rc = demodulate(rec, plan, threads, during, &dp, nullptr, &cancel);
        over.store(true);
        watcher.join();
        EXPECT_EQ(rc, kStatusUnknown) << threads;
        EXPECT_LT(dp.done.load(), total / 2) << threads;
    }
}

} // namespace
} // namespace tolvane
