// Windowed 4096-point and 1024-point spectra of stretches of the recording.
#include "spectral/spectra.h"

#include <sys/types.h>

#include <cmath>
#include <cstdio>

#include "driver/run_state.h"
#include "spectral/dfft3f.h"

namespace tolvane {

int16_t datarI[kFftN];
float inr[kFftN];
float ini[kFftN];
float outr[kFftN];
float outi[kFftN];
float mag[3][kFftN];
float wind[kFftN];
float windW[kFftNW];
float snqt[kFftN / 4 + 1];
float snqtW[kFftNW / 4 + 1];

namespace {

// Raw bytes of the last read, converted to samples independently of the host byte order.
unsigned char read_bytes[2 * kFftN];

// Positions `inf` at byte `offset` and reads up to n samples into datarI, zero-filling the rest.
// Returns 0, 1 after a short read, or -1 when the position cannot be reached.
int read_stretch(int64_t offset, int n) {
    if (!inf || offset < 0) return -1;
    if (::fseeko(inf.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
    const size_t got = std::fread(read_bytes, 2, static_cast<size_t>(n), inf.get());
    const int have = static_cast<int>(got);
    for (int i = 0; i < have; ++i) {
        const unsigned v = static_cast<unsigned>(read_bytes[2 * i]) |
                           (static_cast<unsigned>(read_bytes[2 * i + 1]) << 8);
        datarI[i] = static_cast<int16_t>(v);
    }
    for (int i = have; i < n; ++i) datarI[i] = 0;
    if (have < n) {
        std::clearerr(inf.get());
        return 1;
    }
    return 0;
}

void window_samples(const float* w, int win, int n) {
    if (win == 1) {
        for (int i = 0; i < n; ++i) inr[i] = static_cast<float>(datarI[i]) * w[i];
    } else {
        for (int i = 0; i < n; ++i) inr[i] = static_cast<float>(datarI[i]);
    }
}

} // namespace

void init_spectra() {
    f_stepd = init_dft3(kFftN, t_step, snqt);
    f_stepdW = init_dft3(kFftNW, t_step, snqtW);
    init_windows();
    win_flg = 1;
}

void init_windows() {
    for (int i = 0; i < kFftN; ++i) {
        wind[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * 0.0015343553863686413));
    }
    for (int i = 0; i < kFftNW; ++i) {
        windW[i] = static_cast<float>(0.54 - 0.46 * std::cos(i * 0.00614192112138767));
    }
}

int do_dft(int start, int win) {
    const int64_t first = start < 0 ? 0 : static_cast<int64_t>(start);
    const int rc = read_stretch(hdr_lenb + 2 * first, kFftN);
    if (rc < 0) return -1;
    window_samples(wind, win, kFftN);
    dfft3f(inr, ini, outr, outi, snqt, kFftN - 1, 0, 1);
    return rc;
}

int do_dftW(int start, int win) {
    // A negative start is not moved: up to 22 samples back the read begins inside the header,
    // further back the position lies before the file and the read fails.
    const int rc = read_stretch(hdr_lenb + 2 * static_cast<int64_t>(start), kFftNW);
    if (rc < 0) return -1;
    window_samples(windW, win, kFftNW);
    dfft3f(inr, ini, outr, outi, snqtW, kFftNW - 1, 0, 1);
    return rc;
}

void set_linmag(const float* re, const float* im, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        const long double r = re[i];
        const long double q = im[i];
        const long double m = std::sqrt(r * r + q * q);
        out[i] = m > 1e-10L ? static_cast<float>(m) : 0.001f;
    }
}

} // namespace tolvane
