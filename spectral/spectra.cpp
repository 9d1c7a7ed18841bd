// Windowed 4096-point and 1024-point spectra of stretches of the recording.
#include "spectral/spectra.h"

#include <algorithm>
#include <cmath>

#include "design/design.h"
#include "spectral/real_fft.h"

namespace tolvane {

namespace {

// Reads up to n samples from byte `offset` of the recording into datarI, zero-filling the rest.
// Returns 0, 1 after a short read, or -1 when the position cannot be reached.
int read_stretch(const Recording& rec, SpectrumWork& w, int64_t offset, int n) {
    const int64_t have = rec.read_at(offset, n, w.datarI.data());
    if (have < 0) return -1;
    for (int64_t i = have; i < n; ++i) w.datarI[static_cast<size_t>(i)] = 0;
    return have < n ? 1 : 0;
}

void window_samples(SpectrumWork& w, const float* win_table, int win, int n) {
    if (win == 1) {
        for (int i = 0; i < n; ++i) w.inr[i] = static_cast<float>(w.datarI[i]) * win_table[i];
    } else {
        for (int i = 0; i < n; ++i) w.inr[i] = static_cast<float>(w.datarI[i]);
    }
}

// True when the n samples read are all zero (digital silence, a sparse or zeroed file): their
// spectrum is zero in every bin, which the transform would give too (it only multiplies and adds),
// so it is set without the transform.
bool silent_stretch(SpectrumWork& w, int n) {
    for (int i = 0; i < n; ++i)
        if (w.datarI[static_cast<size_t>(i)] != 0) return false;
    std::fill(w.outr.begin(), w.outr.begin() + n, 0.0f);
    std::fill(w.outi.begin(), w.outi.begin() + n, 0.0f);
    return true;
}

} // namespace

SpectralTables make_spectral_tables(float t_step) {
    SpectralTables t;
    t.f_stepd = init_fft_table(kFftN, t_step, t.snqt.data());
    t.f_stepdW = init_fft_table(kFftNW, t_step, t.snqtW.data());
    init_windows(t.wind.data(), t.windW.data());
    t.win_flg = 1;
    return t;
}

void init_windows(float* wind, float* windW) {
    for (int i = 0; i < kFftN; ++i) {
        wind[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * 0.0015343553863686413));
    }
    for (int i = 0; i < kFftNW; ++i) {
        windW[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * 0.00614192112138767));
    }
}

int fine_spectrum(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int start,
                  int win) {
    const int64_t first = start < 0 ? 0 : static_cast<int64_t>(start);
    const int rc = read_stretch(rec, w, hdr_lenb + 2 * first, kFftN);
    if (rc < 0) return -1;
    if (silent_stretch(w, kFftN)) return rc;
    window_samples(w, t.wind.data(), win, kFftN);
    real_fft(w.inr.data(), w.ini.data(), w.outr.data(), w.outi.data(), t.snqt.data(), kFftN - 1, 0,
             1);
    return rc;
}

int coarse_spectrum(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int start,
                    int win) {
    // A negative start is not moved: up to 22 samples back the read begins inside the header,
    // further back the position lies before the file and the read fails.
    const int rc = read_stretch(rec, w, hdr_lenb + 2 * static_cast<int64_t>(start), kFftNW);
    if (rc < 0) return -1;
    if (silent_stretch(w, kFftNW)) return rc;
    window_samples(w, t.windW.data(), win, kFftNW);
    real_fft(w.inr.data(), w.ini.data(), w.outr.data(), w.outi.data(), t.snqtW.data(), kFftNW - 1,
             0, 1);
    return rc;
}

void linear_magnitudes(const float* re, const float* im, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        const long double r = re[i];
        const long double q = im[i];
        const long double m = std::sqrt(r * r + q * q);
        out[i] = m > 1e-10L ? static_cast<float>(m) : 0.001f;
    }
}

} // namespace tolvane
