// Synthetic recordings and run-state set-up for the demodulation tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "driver/run_state.h"
#include "transmit/wav.h"

namespace tolvane::demodtest {

// A tone of amplitude `amp` whose phase at sample n is phase(n), rounded to 16 bits.
template <class Phase> std::vector<int16_t> tone(int64_t n, double amp, Phase&& phase) {
    std::vector<int16_t> x(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lround(amp * std::cos(phase(static_cast<double>(i)))));
    return x;
}

inline std::vector<int16_t> steady_tone(int64_t n, double amp, double f, double T,
                                        double phase0 = 0.3) {
    return tone(n, amp, [=](double i) { return kTwoPi * f * T * i + phase0; });
}

// Writes the recording to `path` and sets the run state the stage reads: leader index L, the
// sub-carrier frequencies, sample period, drift, the open recording and its length.
inline bool setup_stage(const std::string& path, const std::vector<int16_t>& x, int32_t L,
                        const double (&freqs)[kNumSub], double r = 0.0,
                        double T = kDefaultTPeriod) {
    reset_run_state();
    if (!write_wav(path, x, static_cast<uint32_t>(std::lround(1.0 / T)))) return false;
    lead_x[0].samp_idx = L;
    for (int k = 0; k < kNumSub; ++k) fc[k] = freqs[k];
    t_period = T;
    drift_rate = r;
    ph_acc = kTwoPi * r * T * T;
    ph_acc_half = ph_acc / 2.0;
    inf.reset(std::fopen(path.c_str(), "rb"));
    nsamp = static_cast<int64_t>(x.size());
    return inf != nullptr;
}

inline void nominal_freqs(double (&f)[kNumSub]) {
    for (int k = 0; k < kNumSub; ++k) f[k] = pm_nom_ctr[k];
}

} // namespace tolvane::demodtest
