// Real FFT: quarter-wave sine table and an iterative radix-2 decimation-in-time transform.
#include "spectral/real_fft.h"

#include <cmath>
#include <cstddef>

namespace tolvane {

double init_fft_table(unsigned N, float T, float* table) {
    const double two_pi = 6.283185307179586;
    const double step = two_pi / static_cast<double>(N);
    for (unsigned i = 0; i <= N / 4; ++i) {
        table[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    }
    // The bin width is taken from N*T rounded to single precision.
    const float span = static_cast<float>(N) * T;
    return 1.0 / static_cast<double>(span);
}

void real_fft(const float* xr, const float* xi, float* yr, float* yi, const float* table,
              unsigned last, int inverse, int real) {
    const std::size_t n = static_cast<std::size_t>(last) + 1;
    const bool forward = inverse != 1;

    for (std::size_t i = 0; i < n; ++i) yr[i] = xr[i];
    if (real == 1 && forward) {
        for (std::size_t i = 0; i < n; ++i) yi[i] = 0.0f;
    } else {
        for (std::size_t i = 0; i < n; ++i) yi[i] = xi[i];
    }

    // Bit-reversal permutation with a running reversed index j.
    std::size_t j = 0;
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (i < j) {
            const float tr = yr[i];
            yr[i] = yr[j];
            yr[j] = tr;
            const float ti = yi[i];
            yi[i] = yi[j];
            yi[j] = ti;
        }
        std::size_t m = n / 2;
        while (m >= 1 && j >= m) {
            j -= m;
            m /= 2;
        }
        j += m;
    }

    // Butterfly stages with half-span L. The twiddle e^(-+i*pi*k/L) comes from the quarter-wave
    // table: index a runs up by n/(2L) for the first quarter turn and back down for the second,
    // where the cosine changes sign. Every stored value is single precision; each butterfly is
    // formed in double.
    const std::size_t quarter = n / 4;
    for (std::size_t L = 1; L < n; L *= 2) {
        const std::size_t astep = n / (2 * L);
        const std::size_t span = 2 * L;
        for (std::size_t k = 0; k < L; ++k) {
            const bool first_half = (L == 1) || (2 * k < L);
            const std::size_t a = first_half ? k * astep : (L - k) * astep;
            double sn = table[a];
            double cs = table[quarter - a];
            if (!first_half) cs = -cs;
            if (forward) sn = -sn;
            for (std::size_t m = k; m + L < n; m += span) {
                const double br = yr[m + L];
                const double bi = yi[m + L];
                const double tr = cs * br - sn * bi;
                const double ti = cs * bi + sn * br;
                const double ar = yr[m];
                const double ai = yi[m];
                yr[m + L] = static_cast<float>(ar - tr);
                yi[m + L] = static_cast<float>(ai - ti);
                yr[m] = static_cast<float>(ar + tr);
                yi[m] = static_cast<float>(ai + ti);
            }
        }
    }

    if (!forward) {
        const double scale = static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            yr[i] = static_cast<float>(yr[i] / scale);
            yi[i] = static_cast<float>(yi[i] / scale);
        }
    }
}

} // namespace tolvane
