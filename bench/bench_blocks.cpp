// Cost of the block stage per block: slot placement and refinement on 8 sub-carriers, and the
// symbol decisions with list assembly and outer decoding on clean and noisy received vectors.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "demod/track.h"

namespace {

using namespace tolvane;

constexpr int32_t kP0 = 3000;

// Amplitude tracks with a symbol pattern and some noise (seed 77), one block long.
void setup_tracks(std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                  std::array<Track, kNumSub>& dmamp) {
    std::mt19937 rng(77);
    std::normal_distribution<double> noise(0.0, 300.0);
    const int64_t len = kP0 + kSlots * 90 + 4000;
    for (int k = 0; k < kNumSub; ++k) {
        frame_pos[k] = {kP0, kP0 + kSlots * 90};
        dmamp[k].reset(len);
        for (int64_t i = 0; i < len; ++i) {
            const double ph = 2.0 * M_PI * static_cast<double>(i - kP0 - 2) / 90.0;
            dmamp[k].data()[i] = static_cast<float>(3500.0 + 1200.0 * std::cos(ph) + noise(rng));
        }
    }
}

void BM_SampleBlock(benchmark::State& state) {
    std::array<std::vector<int32_t>, kNumSub> frame_pos;
    std::array<Track, kNumSub> dmamp;
    setup_tracks(frame_pos, dmamp);
    auto grid = std::make_unique<SlotGrid>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample_block(0, frame_pos, dmamp, *grid));
        benchmark::DoNotOptimize(grid->pos[7][309]);
    }
}
BENCHMARK(BM_SampleBlock)->Unit(benchmark::kMillisecond);

// Decisions and outer decoding of one mode-0 block; noise of the given standard deviation in
// level units (seed 5) on every value.
void BM_DecodeBlock(benchmark::State& state) {
    const ModeDecision mode = mode_decision(0);
    const int32_t k1 = mode.k1;
    const double sigma = static_cast<double>(state.range(0)) / 100.0;
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> d(0, 260);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::array<uint32_t, kCodeLen> w{};
    for (int p = kCodeLen - 1; p >= k1; --p) w[static_cast<size_t>(p)] = d(rng);
    encode1(w.data(), k1);
    std::vector<std::array<float, kNumSub>> v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* row = channel_word(w[static_cast<size_t>(305 - j)]);
        for (int k = 0; k < kNumSub; ++k)
            v[static_cast<size_t>(j)][static_cast<size_t>(k)] =
                row[k] + (sigma > 0 ? static_cast<float>(noise(rng)) : 0.0f);
    }
    auto out = std::make_unique<BlockOutcome>();
    std::array<uint32_t, kCodeLen> cw{};
    for (auto _ : state) {
        cw.fill(0);
        benchmark::DoNotOptimize(decode_block_vectors(v.data(), cw.data(), mode, *out));
        benchmark::DoNotOptimize(out->oc);
    }
    state.counters["accepted"] = out->accepted ? 1 : 0;
}
BENCHMARK(BM_DecodeBlock)->Arg(0)->Arg(30)->Arg(45)->Unit(benchmark::kMillisecond);

} // namespace
