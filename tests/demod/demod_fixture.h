// Synthetic recordings, demodulation plans and captured output for the demodulation tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "transmit/sound_file.h"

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

inline void nominal_freqs(double (&f)[kNumSub]) {
    for (int k = 0; k < kNumSub; ++k) f[k] = pm_nom_ctr[k];
}

// What the stage is told of a transmission: leader index L, the sub-carrier frequencies, drift r
// (Hz/s) and sample period T.
inline DemodPlan plan_for(int32_t L, const double (&freqs)[kNumSub], double r = 0.0,
                          double T = kDefaultTPeriod) {
    DemodPlan p;
    p.L = L;
    for (int k = 0; k < kNumSub; ++k) p.fc[k] = freqs[k];
    p.t_period = T;
    p.drift_rate = r;
    p.ph_acc = kTwoPi * r * T * T;
    return p;
}

// Reads the file at `path` as the receiver does: from its start, as long as its size says.
inline bool load_file(const std::string& path, double T, Recording& rec) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    if (ok) rec = Recording::from_fd(fd, static_cast<int64_t>(st.st_size), T);
    ::close(fd);
    return ok;
}

// Writes the samples as a WAV file at `path` and reads it back as the receiver does.
inline bool load_wav(const std::string& path, const std::vector<int16_t>& x, double T,
                     Recording& rec) {
    return write_wav(path, x, static_cast<uint32_t>(std::lround(1.0 / T))) &&
           load_file(path, T, rec);
}

// The report and messages of a run, kept.
struct Captured {
    StringSink report;
    StringSink messages;
    Reporter rep{report, messages};
};

// Runs the stage on an in-memory recording of x on `threads` threads.
inline int demodulate_samples(const std::vector<int16_t>& x, const DemodPlan& plan, Tracks& out,
                              int threads = 0) {
    const Recording rec =
        Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), plan.t_period);
    return demodulate(rec, plan, threads, out);
}

} // namespace tolvane::demodtest
