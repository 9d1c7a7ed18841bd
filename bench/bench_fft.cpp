// Speed of the real FFT at the two lengths the spectra use.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "spectral/real_fft.h"

namespace {

void BM_dfft3f(benchmark::State& state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    // The table takes n / 4 + 1 entries, 257 for n = 1024, and is built once outside the timed
    // loop. The imaginary input stays zero.
    std::vector<float> table(n / 4 + 1), xr(n), xi(n, 0.0f), yr(n), yi(n);
    tolvane::init_fft_table(n, static_cast<float>(1.0 / 11025.0), table.data());
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> u(-32768.0f, 32767.0f);
    for (float& v : xr) v = u(rng);
    for (auto _ : state) {
        tolvane::real_fft(xr.data(), xi.data(), yr.data(), yi.data(), table.data(), n - 1, 0, 1);
        benchmark::DoNotOptimize(yr.data());
        benchmark::DoNotOptimize(yi.data());
        // Forces the writes to the output arrays to count as visible, so none is dropped.
        benchmark::ClobberMemory();
    }
    // One item is one transform, so the reported rate is transforms per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_dfft3f)->Arg(1024)->Arg(4096);

} // namespace
