// Sliding Pearson correlation of a reference against every window of a sequence.
#include <cmath>

#include "sync/sync.h"
#include "sync/vector_clones.h"

namespace tolvane {

namespace {

constexpr uint32_t kLagChunk = 48; // lags summed together (the inner loop runs over lags)

// Mean and deviation (divisor n - 1) of x[0..n-1], two passes in double.
void window_moments(const float* x, uint32_t n, float* mean, float* dev) {
    double s = 0.0;
    for (uint32_t i = 0; i < n; ++i) s += static_cast<double>(x[i]);
    const double m = s / n;
    double q = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double e = static_cast<double>(x[i]) - m;
        q += e * e;
    }
    *mean = static_cast<float>(m);
    *dev = static_cast<float>(n > 1 ? std::sqrt(q / (n - 1)) : 0.0);
}

// Sums of x, x^2 and x r over windows x[j .. j + n - 1], j = 0 .. nl - 1, each in ascending i, as a
// lag-by-lag loop would form them; the loop over lags is the inner one so it vectorises.
template <uint32_t kFixed>
TOLVANE_SYNC_CLONES void lag_sums(const float* r, const float* x, uint32_t n, uint32_t nl,
                                  double* sx, double* sxx, double* sxr) {
    const uint32_t cnt = kFixed ? kFixed : nl;
    // Local sums: the compiler sees they cannot overlap each other or the input.
    double a[kLagChunk] = {}, b[kLagChunk] = {}, c[kLagChunk] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const double ri = r[i];
        const float* xi = x + i;
        for (uint32_t j = 0; j < cnt; ++j) {
            const double v = xi[j];
            a[j] += v;
            b[j] += v * v;
            c[j] += v * ri;
        }
    }
    for (uint32_t j = 0; j < cnt; ++j) {
        sx[j] = a[j];
        sxx[j] = b[j];
        sxr[j] = c[j];
    }
}

} // namespace

float confirm_correlation(const float* r, const float* x, uint32_t n, uint32_t m, int* lag,
                          float* mean, float* dev) {
    *lag = 0;
    if (n == 0 || m == 0) {
        *mean = 0.0f;
        *dev = 0.0f;
        return 0.0f;
    }
    double sr = 0.0, srr = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        sr += static_cast<double>(r[i]);
        srr += static_cast<double>(r[i]) * static_cast<double>(r[i]);
    }
    const float vr = static_cast<float>(n * srr - sr * sr);
    const double dn = n;

    // Changes x[j] != x[j + 1] inside the window of the current lag: zero means a constant window.
    uint32_t changes = 0;
    for (uint32_t j = 0; j + 1 < n; ++j) changes += x[j] != x[j + 1];

    bool found = false;
    double best = 0.0;
    uint32_t best_lag = 0;
    double sx[kLagChunk], sxx[kLagChunk], sxr[kLagChunk];
    for (uint32_t l0 = 0; l0 < m; l0 += kLagChunk) {
        const uint32_t nl = m - l0 < kLagChunk ? m - l0 : kLagChunk;
        if (nl == kLagChunk)
            lag_sums<kLagChunk>(r, x + l0, n, nl, sx, sxx, sxr);
        else
            lag_sums<0>(r, x + l0, n, nl, sx, sxx, sxr);
        for (uint32_t j = 0; j < nl; ++j) {
            const uint32_t l = l0 + j;
            if (l > 0 && n > 1) {
                // Slide the change count from the window of lag l - 1 to that of lag l.
                changes -= x[l - 1] != x[l];
                changes += x[l + n - 2] != x[l + n - 1];
            }
            if (changes == 0 || !(vr > 0.0f)) continue;
            const double den = (dn * sxx[j] - sx[j] * sx[j]) * static_cast<double>(vr);
            if (!(den > 0.0)) continue;
            const double rho = (dn * sxr[j] - sx[j] * sr) / std::sqrt(den);
            if (!found || rho > best) {
                found = true;
                best = rho;
                best_lag = l;
            }
        }
    }
    *lag = static_cast<int>(best_lag);
    window_moments(x + best_lag, n, mean, dev);
    return found ? static_cast<float>(best) : 0.0f;
}

} // namespace tolvane
