// Demodulation of a whole recording: 8 sub-carriers, one pass, through the scratch files, for a
// 10-minute and a 30-minute recording at 11025 samples per second. Reports input samples per
// second and the peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "driver/run_state.h"
#include "transmit/wav.h"

namespace {

using namespace tolvane;

// A recording of `seconds` with all 8 sub-carriers carrying a slowly wandering phase and some
// noise (seed 1234), written into a fresh directory that becomes the working directory.
std::string make_recording(int seconds, int64_t& n) {
    n = static_cast<int64_t>(seconds) * 11025;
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
    char tmpl[] = "/tmp/bench-demod.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) std::abort();
    const std::string path = std::string(dir) + "/rec.wav";
    if (!write_wav(path, x) || ::chdir(dir) != 0) std::abort();
    return path;
}

void BM_Demodulate(benchmark::State& state) {
    int64_t n = 0;
    const std::string path = make_recording(static_cast<int>(state.range(0)) * 60, n);
    for (auto _ : state) {
        reset_run_state();
        lead_x[0].samp_idx = 3000;
        for (int k = 0; k < kNumSub; ++k) fc[k] = pm_nom_ctr[k];
        t_period = kDefaultTPeriod;
        drift_rate = 0.01;
        ph_acc = kTwoPi * drift_rate * t_period * t_period;
        inf.reset(std::fopen(path.c_str(), "rb"));
        nsamp = n;
        if (demodulate() != 0) state.SkipWithError("demodulation failed");
        benchmark::DoNotOptimize(dif7n[0].data());
        release_run_state();
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    state.counters["samples_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    std::remove(path.c_str());
    // The recording's directory is the working directory while the stage runs; leave and remove it.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::chdir("/") == 0) ::rmdir(dir.c_str());
}

BENCHMARK(BM_Demodulate)->Arg(10)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
