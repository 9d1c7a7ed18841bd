// Speed of the whole leader and trailer search on a 10-minute recording at 11025 Hz.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "acquisition/lead_trail.h"
#include "design/design.h"
#include "input/recording.h"
#include "output/sink.h"
#include "spectral/spectra.h"
#include "tests/common/acq_signal.h"
// The synthetic-recording generator of the tests, compiled into this program.
#include "tests/common/acq_signal.cpp"

namespace {

constexpr int64_t kTenMinutes = 600 * 11025;

// Discards everything: the stage's report is not wanted while timing.
class NullSink : public tolvane::Sink {
  public:
    void write(const char*, size_t) override {}
};

// A 10-minute recording: with `bursts`, a leader at its start and a trailer near its end with
// white noise between (30 dB below the bursts); without, noise only.
std::vector<int16_t> make_recording(bool bursts) {
    std::vector<double> x(static_cast<size_t>(kTenMinutes), 0.0);
    tvtest::add_white_noise(x, 60.0, 2026);
    if (bursts) {
        tvtest::mix_into(x, 2000, tvtest::tone_burst(tvtest::kLeaderLen, 11025.0, 1.0003, 25.0));
        tvtest::mix_into(x, kTenMinutes - 5000,
                         tvtest::tone_burst(tvtest::kTrailerLen, 11025.0, 1.0003, 25.0));
    }
    return tvtest::quantise(x);
}

void run_stage(benchmark::State& state, bool bursts) {
    using namespace tolvane;
    const std::vector<int16_t> s = make_recording(bursts);
    const Recording rec =
        Recording::from_samples(s.data(), static_cast<int64_t>(s.size()), 1.0 / 11025.0);
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    NullSink report, messages;
    Reporter rep(report, messages);
    Acquisition acq;
    int rc = 0;
    for (auto _ : state) {
        rc = acquire_leader_trailer(rec, tables, rep, acq);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(acq);
    }
    state.counters["status"] = rc;
    state.counters["nframe"] = acq.nframe;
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
