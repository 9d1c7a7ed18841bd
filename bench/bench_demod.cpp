// Demodulation of a whole recording: 8 sub-carriers, one pass, on one thread and on the machine's
// hardware threads, for a 10-minute and a 30-minute recording at 11025 samples per second. Reports
// input samples per second and the peak resident memory of the process. And the mixer alone.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "demod/demod_internal.h"
#include "input/recording.h"

namespace {

using namespace tolvane;

// A recording of `seconds` with all 8 sub-carriers carrying a slowly wandering phase and some
// noise (seed 1234), held in memory as the receiver holds it.
Recording make_recording(int seconds) {
    const int64_t n = static_cast<int64_t>(seconds) * 11025;
    std::vector<int16_t> x(static_cast<size_t>(n));
    std::mt19937 gen(1234);
    std::normal_distribution<double> noise(0.0, 300.0);
    for (int64_t i = 0; i < n; ++i) {
        double v = noise(gen);
        for (int k = 0; k < kNumSub; ++k)
            v += 2500.0 * std::cos(kTwoPi * pm_nom_ctr[k] * kDefaultTPeriod * double(i) +
                                   0.5 * std::sin(1e-3 * double(i) + k));
        x[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
    }
    return Recording::from_samples(x.data(), n, kDefaultTPeriod);
}

void BM_Demodulate(benchmark::State& state) {
    const Recording rec = make_recording(static_cast<int>(state.range(0)) * 60);
    const int threads = static_cast<int>(state.range(1));
    DemodPlan plan;
    plan.L = 3000;
    for (int k = 0; k < kNumSub; ++k) plan.fc[k] = pm_nom_ctr[k];
    plan.t_period = kDefaultTPeriod;
    plan.drift_rate = 0.01;
    plan.ph_acc = kTwoPi * plan.drift_rate * plan.t_period * plan.t_period;
    for (auto _ : state) {
        Tracks tracks;
        if (demodulate(rec, plan, threads, tracks) != 0) state.SkipWithError("demodulation failed");
        benchmark::DoNotOptimize(tracks.dif7n[0].data());
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["samples_per_s"] = benchmark::Counter(
        static_cast<double>(rec.nsamp()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// {minutes, threads}: 0 threads means the machine's hardware threads.
BENCHMARK(BM_Demodulate)
    ->Args({10, 1})
    ->Args({10, 4})
    ->Args({10, 6})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The mixer alone: eight chunks side by side, as the demodulation mixes them. Reports the time
// per input sample of one chunk (each input sample is mixed into about three chunks).
void BM_MixChunks(benchmark::State& state) {
    struct Work {
        int16_t s[kMixLanes][kChunkIn];
        float c[kMixLanes][kMixSplit], sn[kMixLanes][kMixSplit];
    };
    const auto w = std::make_unique<Work>();
    std::mt19937 gen(5);
    for (auto& row : w->s)
        for (auto& v : row) v = static_cast<int16_t>(static_cast<int>(gen() % 20000) - 10000);
    demod_osc o[kMixLanes];
    for (int l = 0; l < kMixLanes; ++l) {
        o[l] = osc_start(pm_nom_ctr[l], kDefaultTPeriod, 0.01, 1e-9);
        osc_restart(o[l], kChunkOut * (l + 1000));
    }
    for (auto _ : state) {
        mix_chunks_split(w->s, o, kMixLanes, w->c, w->sn);
        benchmark::DoNotOptimize(w->c[0][5]);
    }
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(kMixLanes * kChunkIn),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixChunks);

// The derivation of one sub-carrier's two tracks from its phase and amplitude, chunk by chunk as
// the demodulation pushes them (difference values, smoothing_lowpass, the 21-sample means). Reports
// the time per track entry.
void BM_DeriveTracks(benchmark::State& state) {
    constexpr int64_t kN = 1 << 20;
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> phi(kN), amp(kN);
    float ph = 0.0f;
    for (int64_t i = 0; i < kN; ++i) {
        ph += 0.3f * u(gen);
        phi[static_cast<size_t>(i)] = ph;
        amp[static_cast<size_t>(i)] = 2000.0f + 500.0f * u(gen);
    }
    std::vector<float> dif(kN), dam(kN);
    for (auto _ : state) {
        TrackDeriver d(dif.data(), kN - 117, dam.data(), kN - 111);
        for (int64_t i = 0; i < kN; i += kChunkOut) {
            const int n = static_cast<int>(std::min<int64_t>(kChunkOut, kN - i));
            d.push(phi.data() + i, amp.data() + i, n);
        }
        benchmark::DoNotOptimize(dif[5]);
        benchmark::DoNotOptimize(dam[5]);
    }
    state.counters["ns_per_entry"] =
        benchmark::Counter(static_cast<double>(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeriveTracks);

} // namespace
