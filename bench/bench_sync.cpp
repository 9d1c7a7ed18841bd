// Cost of the framing search: initial search over 8 sub-carriers x 5400 candidates, block-period
// refinement and confirmation, for 10, 241 and 715 framing sequences.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "demod/track.h"
#include "sync/sync.h"
#include "sync/sync_internal.h"

namespace {

using namespace tolvane;

// Spacing of the planted sequences in samples, the same value bench_track uses, so the searches
// start from the exact period.
constexpr float kCpb = 27900.0f;
constexpr int32_t kStart = 1000;

// One track with a train planted 2000 after the search start and noise (seed 2026), shared by all
// 8 sub-carriers of a benchmark.
const Track& bench_track(int32_t n) {
    // Kept for the life of the process, because the library may call a benchmark function several
    // times and the longest track holds about 20 million floats. References into a std::map
    // survive later insertions, so tracks already handed out stay valid.
    static std::map<int32_t, Track> tracks;
    auto it = tracks.find(n);
    if (it != tracks.end()) return it->second;
    Track& t = tracks[n];
    // Room for the last sequence and a tail: with n = 10 the track has 264100 entries and the last
    // sequence starts at 254100.
    const int64_t len = static_cast<int64_t>(std::ceil((n - 1) * 27900.0)) + kStart + 12000;
    t.reset(len);
    std::mt19937 rng(2026u);
    std::normal_distribution<float> g(0.0f, 0.05f);
    float* d = t.data();
    for (int64_t i = 0; i < len; ++i) d[i] = g(rng);
    for (int32_t f = 0; f < n; ++f) {
        const int64_t p = kStart + 2000 + static_cast<int64_t>(std::floor(f * 27900.0 + 0.5));
        // The template is added on top of the noise, so the sequences are noisy as well.
        for (int i = 0; i < kFrameLen; ++i) d[p + i] += framing_template[i];
    }
    return t;
}

void BM_InitialSearch(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const Track& t = bench_track(n);
    std::vector<float> mse(static_cast<size_t>(n));
    for (auto _ : state) {
        // The same track is searched once per sub-carrier, which is why the counter below
        // multiplies the candidates by 8.
        for (int k = 0; k < kNumSub; ++k) {
            double prod = 0;
            int32_t off = 0;
            initial_search(t, kStart, n, kCpb, &prod, &off);
            benchmark::DoNotOptimize(prod);
            benchmark::DoNotOptimize(off);
        }
    }
    // The library scales this per-iteration figure by the iteration count and divides it by the
    // elapsed time.
    state.counters["candidates_per_s"] =
        benchmark::Counter(8.0 * kSearchCandidates, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Refinement(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const Track& t = bench_track(n);
    std::vector<float> mse(static_cast<size_t>(n));
    for (auto _ : state) {
        double prod = 0;
        // Starts on the exact position of the first planted sequence, so the initial search is not
        // part of this cost.
        benchmark::DoNotOptimize(refine_period(t, kStart + 2000, 0, n, kCpb, mse.data(), &prod));
        benchmark::DoNotOptimize(prod);
    }
}

void BM_Confirmation(benchmark::State& state) {
    const int32_t n = static_cast<int32_t>(state.range(0));
    const Track& t = bench_track(n);
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (auto _ : state) {
        for (int32_t f = 0; f < n; ++f) {
            // Each start lies 5 samples after the planted position, for example 3005 against 3000
            // for f = 0. confirm_frame receives a pointer to the entry and may change it, so it is
            // set again in every iteration to keep the work equal.
            pos[f] = kStart + 2005 + static_cast<int32_t>(std::floor(f * 27900.0 + 0.5));
            float bias = 0;
            benchmark::DoNotOptimize(confirm_frame(t, &pos[f], &bias));
        }
        benchmark::DoNotOptimize(pos.data());
    }
}

BENCHMARK(BM_InitialSearch)->Arg(10)->Arg(241)->Arg(715)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refinement)->Arg(10)->Arg(241)->Arg(715)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Confirmation)->Arg(10)->Arg(241)->Arg(715)->Unit(benchmark::kMillisecond);

} // namespace
