// Speed of the whole leader and trailer search on a 10-minute recording at 11025 Hz.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "driver/run_state.h"
#include "spectral/dfft3f.h"
#include "spectral/spectra.h"
#include "tests/common/acq_signal.h"
// The synthetic-recording generator of the tests, compiled into this program.
#include "tests/common/acq_signal.cpp"

namespace {

constexpr int64_t kTenMinutes = 600 * 11025;

// Writes a 10-minute recording: with `bursts`, a leader at its start and a trailer near its end
// with white noise between (30 dB below the bursts); without, noise only. Returns its path.
std::string make_recording(bool bursts) {
    std::vector<double> x(static_cast<size_t>(kTenMinutes), 0.0);
    tvtest::add_white_noise(x, 60.0, 2026);
    if (bursts) {
        tvtest::mix_into(x, 2000, tvtest::tone_burst(tvtest::kLeaderLen, 11025.0, 1.0003, 25.0));
        tvtest::mix_into(x, kTenMinutes - 5000,
                         tvtest::tone_burst(tvtest::kTrailerLen, 11025.0, 1.0003, 25.0));
    }
    char tmpl[] = "/tmp/bench_acq_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    tvtest::write_recording(tmpl, tvtest::quantise(x), 11025);
    return tmpl;
}

void run_stage(benchmark::State& state, bool bursts) {
    const std::string path = make_recording(bursts);
    using namespace tolvane;
    reset_run_state();
    f_stepd = init_dft3(kFftN, t_step, snqt);
    f_stepdW = init_dft3(kFftNW, t_step, snqtW);
    init_windows();
    inf.reset(std::fopen(path.c_str(), "rb"));
    nsamp = kTenMinutes;
    // The stage's report goes to /dev/null while timing.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    int rc = 0;
    for (auto _ : state) {
        std::memset(lead_x, 0, sizeof lead_x);
        rc = acquire_leader_trailer();
        benchmark::DoNotOptimize(rc);
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(devnull);
    state.counters["status"] = rc;
    state.counters["nframe"] = nframe;
    reset_run_state();
    std::remove(path.c_str());
}

void BM_acquisition_transmission(benchmark::State& state) {
    run_stage(state, true);
}
void BM_acquisition_no_leader(benchmark::State& state) {
    run_stage(state, false);
}
BENCHMARK(BM_acquisition_transmission)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_acquisition_no_leader)->Unit(benchmark::kMillisecond);

} // namespace
