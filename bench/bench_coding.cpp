// Cost of the decoders: outer decoder per block in each mode, erasure decoders per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "coding/inner_code.h"
#include "coding/outer_code.h"

namespace {

using namespace tolvane;

// Indexed by the mode number, 0 to 3. Half of an entry is handed to the decoder as t1, which gives
// 16, 32, 64 and 107.
constexpr int kK1[4] = {32, 64, 128, 214};

struct OuterCase {
    std::vector<uint32_t> rx;
    std::vector<uint32_t> erasures;
};

// A code word of the mode with `nerr` wrong symbols and `ner` erased ones (fixed seed).
OuterCase make_case(int mode, int nerr, int ner) {
    // The seed depends on the mode alone, so all cases of a mode start from the same code word
    // whatever nerr and ner are.
    std::mt19937 rng(4242u + static_cast<unsigned>(mode));
    std::uniform_int_distribution<uint32_t> sym(0, 306);
    const int k1v = kK1[mode];
    std::vector<uint32_t> cw(306, 0);
    // Random symbols go to positions k1v to 305, 274 of them in mode 0; the low k1v positions are
    // still zero when encode1 runs.
    for (int i = k1v; i < 306; ++i) cw[static_cast<size_t>(i)] = sym(rng);
    encode1(cw.data(), k1v);
    std::vector<uint32_t> pos(306);
    std::iota(pos.begin(), pos.end(), 0u);
    std::shuffle(pos.begin(), pos.end(), rng);
    // The shuffled positions are distinct, so no symbol is hit twice; nerr + ner must not exceed
    // 306. Adding 1 modulo 307 changes any symbol (306 wraps to 0), so the erased ones hold wrong
    // values too.
    for (int i = 0; i < nerr + ner; ++i)
        cw[pos[static_cast<size_t>(i)]] = (cw[pos[static_cast<size_t>(i)]] + 1) % 307;
    OuterCase c;
    c.rx = cw;
    // The first nerr hits stay unannounced; only the ner after them are listed for the decoder.
    c.erasures.assign(pos.begin() + nerr, pos.begin() + nerr + ner);
    return c;
}

void run_decode1(benchmark::State& state, int nerr, int ner) {
    const int mode = static_cast<int>(state.range(0));
    const int32_t t1 = kK1[mode] / 2;
    const OuterCase c = make_case(mode, nerr, ner);
    std::vector<uint32_t> w(306);
    for (auto _ : state) {
        // The decoder gets a writable buffer, so each iteration starts from a fresh copy of the
        // damaged word. The copy is part of the measured time.
        std::copy(c.rx.begin(), c.rx.end(), w.begin());
        const int r =
            decode_outer(w.data(), static_cast<int>(c.erasures.size()), c.erasures.data(), t1);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(w.data());
    }
}

void BM_decode1_clean(benchmark::State& state) {
    run_decode1(state, 0, 0);
}
// One wrong symbol without erasures: the full decoding path at the smallest load.
void BM_decode1_one_error(benchmark::State& state) {
    run_decode1(state, 1, 0);
}
void BM_decode1_limit_errors(benchmark::State& state) {
    // Errors alone, as many as t1: 16 in mode 0, 107 in mode 3.
    run_decode1(state, kK1[state.range(0)] / 2, 0);
}
void BM_decode1_limit_erasures(benchmark::State& state) {
    // Erasures alone, as many as k1: 32 in mode 0, twice the errors of the case above.
    run_decode1(state, 0, kK1[state.range(0)]);
}

BENCHMARK(BM_decode1_clean)->DenseRange(0, 3);
BENCHMARK(BM_decode1_one_error)->DenseRange(0, 3);
BENCHMARK(BM_decode1_limit_errors)->DenseRange(0, 3);
BENCHMARK(BM_decode1_limit_erasures)->DenseRange(0, 3);

// Erasure decoders on a noisy channel word, all patterns (mask 0), 306 or 261 candidates.
template <int K> void BM_decode2ed(benchmark::State& state) {
    using Fn = int (*)(const float*, float*, int, int*, int*, uint16_t, uint16_t*);
    // The decoders share one signature, so K erasures select entry K - 1.
    constexpr Fn fns[4] = {nearest_word_1_erasure, nearest_word_2_erasures, nearest_word_3_erasures,
                           nearest_word_4_erasures};
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> noise(-0.6f, 0.6f);
    float x[8];
    for (int k = 0; k < 8; ++k) x[k] = code2_vectors[123][k] + noise(rng);
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        float dist;
        int flag, nE;
        uint16_t pm;
        // Makes the compiler assume x may have changed, so the call cannot be moved out of the
        // loop.
        benchmark::DoNotOptimize(x);
        const int r = fns[K - 1](x, &dist, count, &flag, &nE, 0, &pm);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(dist);
    }
}
BENCHMARK(BM_decode2ed<4>)->Arg(306)->Arg(261);
BENCHMARK(BM_decode2ed<2>)->Arg(306);
BENCHMARK(BM_decode2ed<1>)->Arg(306);

void BM_decode2wne2_two_errors(benchmark::State& state) {
    float x[8];
    for (int k = 0; k < 8; ++k) x[k] = code2_vectors[200][k];
    // Both values move against their sign, by 2 here and by 3 below: a 1 in x[1] would become -1,
    // and a -1 would become 1.
    x[1] = x[1] > 0 ? x[1] - 2 : x[1] + 2;
    x[6] = x[6] > 0 ? x[6] - 3 : x[6] + 3;
    for (auto _ : state) {
        int nchg;
        uint16_t ec, em;
        benchmark::DoNotOptimize(x);
        const int r = decide_hard(x, &nchg, &ec, &em);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_decode2wne2_two_errors);

} // namespace
