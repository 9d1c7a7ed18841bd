// The demodulation's progress count: read from another thread while the stage runs, it only rises,
// ends at the total of track values, starts again on every run, and changes nothing in the tracks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "demod/demod.h"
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

} // namespace
} // namespace tolvane
