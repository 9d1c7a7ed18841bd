// Speed of the transmitter (synthesis, one read-back through the receiver's demodulation, the
// whole pre-compensation) and of the channel simulator, per transmitted block.
#include <benchmark/benchmark.h>

#include <random>
#include <thread>

#include "channel/channel.h"
#include "transmit/tx.h"

namespace tx = tolvane::tx;

namespace {

// Gives the benchmarks here a common input: nb mode-0 blocks of data values 0 to 258 are encoded
// one by one, then turned into slot levels together. The seed is fixed, so calls with the same nb
// return the same levels.
std::vector<int8_t> random_levels(int nb) {
    std::mt19937 g(2026);
    std::vector<std::array<uint32_t, tx::kCodeLen>> words;
    for (int b = 0; b < nb; ++b) {
        std::vector<uint16_t> d(size_t(tx::data_per_block(0)));
        for (auto& v : d) v = static_cast<uint16_t>(g() % 259);
        words.push_back(tx::encode_block(d, 0));
    }
    return tx::slot_levels(words, 0);
}

// Threads: 1, and the 8 the program uses on a machine with enough cores.
void BM_Synthesize(benchmark::State& st) {
    const int nb = 20, threads = int(st.range(0));
    const auto lv = random_levels(nb);
    const std::vector<float> steps(lv.begin(), lv.end());
    for (auto _ : st) benchmark::DoNotOptimize(tx::synthesize(steps, nb, threads).data());
    // One pass handles nb blocks, so with 20 blocks a pass of 0.5 s is reported as 40 blocks/s.
    st.counters["blocks/s"] = benchmark::Counter(nb, benchmark::Counter::kIsIterationInvariantRate);
}
// Rates are taken from wall time, since the main thread's CPU time would leave out work done on
// other threads.
BENCHMARK(BM_Synthesize)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadBack(benchmark::State& st) {
    const int nb = 20;
    const auto lv = random_levels(nb);
    std::vector<int16_t> pcm;
    // Synthesis and conversion run once before the loop, so only the read-back is timed.
    tx::to_int16(tx::synthesize(std::vector<float>(lv.begin(), lv.end()), nb, 8), 1.0, pcm);
    std::vector<float> read;
    for (auto _ : st) benchmark::DoNotOptimize(tx::read_slot_levels(pcm, nb, read, 4));
    st.counters["blocks/s"] = benchmark::Counter(nb, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Precompensate5(benchmark::State& st) {
    const int nb = 20;
    const auto lv = random_levels(nb);
    // lv is const, so each pass starts from the same uncorrected levels. The returned object lives
    // until the end of the statement, long enough for its data pointer to be used.
    for (auto _ : st) benchmark::DoNotOptimize(tx::precompensate(lv, nb, 5, 8).x.data());
    st.counters["blocks/s"] = benchmark::Counter(nb, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Precompensate5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Channel(benchmark::State& st) {
    const int nb = 20;
    const auto lv = random_levels(nb);
    std::vector<int16_t> pcm;
    tx::to_int16(tx::synthesize(std::vector<float>(lv.begin(), lv.end()), nb, 8), 1.0, pcm);
    tolvane::ch::ChannelParams p;
    // Noise, a frequency offset and a clock factor other than 1 are set together, so the time is
    // that of the combined channel and not of a single impairment.
    p.add_noise = true;
    p.snr_db = 18;
    p.offset_hz = 37;
    p.clock = 1.002;
    tolvane::ch::ChannelReport rep;
    for (auto _ : st)
        benchmark::DoNotOptimize(tolvane::ch::apply_channel(pcm, 11025, p, rep).data());
    st.counters["blocks/s"] = benchmark::Counter(nb, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Channel)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
