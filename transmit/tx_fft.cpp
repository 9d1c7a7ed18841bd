/*
 * Computes in-place radix-2 Fourier transforms from a prepared plan and uses them to turn a
 * filter's gain curve into a block-filter spectrum. A plan must be built successfully before it is
 * used, and the transforms only read it. Both directions share one routine, which does not scale;
 * the inverse wrapper adds the 1/n. The filter design goes from a fine frequency grid to time,
 * tapers the taps, and returns to frequency at the caller's size.
 */
#include "transmit/tx_fft.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace tolvane::tx {

bool make_fft_plan(int n, FftPlan& plan) {
    if (n < 2 || (n & (n - 1)) != 0) return false;
    plan.n = n;
    plan.rev.assign(n, 0);
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    // Reverses the low `bits` bits of each index: for n = 8, 1 (001) maps to 4 (100) and 3 (011)
    // to 6 (110).
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        plan.rev[i] = r;
    }
    plan.tw.resize(n / 2);
    for (int k = 0; k < n / 2; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n;
        plan.tw[k] = {std::cos(a), std::sin(a)};
    }
    return true;
}

namespace {

void transform(const FftPlan& plan, std::complex<double>* x, bool inverse) {
    const int n = plan.n;
    for (int i = 0; i < n; ++i) {
        const int r = plan.rev[i];
        // Each pair is swapped once; without the test the second visit would undo the first.
        if (r > i) std::swap(x[i], x[r]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        // The table is made for size n, so shorter stages stride through it: for n = 8 and len =
        // 4, step is 2 and entries 0 and 2 are used.
        const int half = len / 2, step = n / len;
        for (int s = 0; s < n; s += len) {
            for (int j = 0; j < half; ++j) {
                // Written out: std::complex's operator* takes a slow NaN-checking path.
                const double wr = plan.tw[j * step].real();
                const double wi = inverse ? -plan.tw[j * step].imag() : plan.tw[j * step].imag();
                const double ar = x[s + j].real(), ai = x[s + j].imag();
                const double cr = x[s + j + half].real(), ci = x[s + j + half].imag();
                const double br = cr * wr - ci * wi, bi = cr * wi + ci * wr;
                x[s + j] = {ar + br, ai + bi};
                x[s + j + half] = {ar - br, ai - bi};
            }
        }
    }
}

} // namespace

void fft_forward(const FftPlan& plan, std::complex<double>* x) {
    transform(plan, x, false);
}

void fft_inverse(const FftPlan& plan, std::complex<double>* x) {
    transform(plan, x, true);
    const double s = 1.0 / plan.n;
    for (int i = 0; i < plan.n; ++i) x[i] *= s;
}

std::vector<std::complex<double>> zero_phase_response(const FftPlan& plan, double fs,
                                                      double (*gain)(double), int half_taps,
                                                      int flat_taps) {
    constexpr int kFine = 32768;
    constexpr double kPi = std::numbers::pi;
    FftPlan fine;
    make_fft_plan(kFine, fine);
    std::vector<std::complex<double>> H(kFine);
    for (int i = 0; i < kFine; ++i) {
        // Indices above the middle are negative frequencies, so `gain` is also called with
        // negative values and must be even for a real response.
        const int f = i <= kFine / 2 ? i : i - kFine;
        H[i] = gain(f * fs / kFine);
    }
    fft_inverse(fine, H.data());
    const int n_out = plan.n;
    std::vector<std::complex<double>> h(n_out, 0.0);
    for (int n = -half_taps; n <= half_taps; ++n) {
        // The divisor's +1 keeps the outermost tap slightly above zero. With flat_taps 10 and
        // half_taps 19, tap 15 gets 0.5.
        const int a = std::abs(n);
        const double w =
            a <= flat_taps
                ? 1.0
                : 0.5 + 0.5 * std::cos(kPi * (a - flat_taps) / double(half_taps + 1 - flat_taps));
        // Negative taps wrap to the end: -1 goes to n_out - 1. plan.n must be at least 2 *
        // half_taps + 1, or taps overwrite each other.
        h[(n + n_out) % n_out] = H[(n + kFine) % kFine].real() * w;
    }
    fft_forward(plan, h.data());
    return h;
}

} // namespace tolvane::tx
