#include "transmit/tx_fft.h"

#include <cmath>
#include <numbers>

namespace tolvane::tx {

bool make_fft_plan(int n, FftPlan& plan) {
    if (n < 2 || (n & (n - 1)) != 0) return false;
    plan.n = n;
    plan.rev.assign(n, 0);
    int bits = 0;
    while ((1 << bits) < n) ++bits;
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
        if (r > i) std::swap(x[i], x[r]);
    }
    for (int len = 2; len <= n; len <<= 1) {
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

} // namespace tolvane::tx
