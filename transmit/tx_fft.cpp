#include "transmit/tx_fft.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        plan.rev[i] = r;
    }
    // The twiddle of k in the stage of half-length h is the one of k * (n / 2h) at full length:
    // the same cos and sin calls, so every stage uses exactly the values of the full table.
    std::vector<double> re(n / 2), im(n / 2);
    for (int k = 0; k < n / 2; ++k) {
        const double a = -2.0 * std::numbers::pi * k / n;
        re[k] = std::cos(a);
        im[k] = std::sin(a);
    }
    for (auto* v : {&plan.fwd_re, &plan.fwd_im, &plan.inv_re, &plan.inv_im})
        v->assign(size_t(2) * (n - 1), 0.0);
    for (int half = 1; half < n; half <<= 1) {
        const int step = n / (2 * half);
        for (int j = 0; j < half; ++j) {
            const double wr = re[j * step], wi = im[j * step];
            const size_t at = size_t(2) * (half - 1 + j);
            plan.fwd_re[at] = plan.fwd_re[at + 1] = plan.inv_re[at] = plan.inv_re[at + 1] = wr;
            plan.fwd_im[at] = -wi, plan.fwd_im[at + 1] = wi; // forward: exp(-j...)
            plan.inv_im[at] = wi, plan.inv_im[at + 1] = -wi; // inverse: its conjugate
        }
    }
    return true;
}

namespace {

// One stage of butterflies, radix 2. With c = cr + j ci and the twiddle w = wr + j wi, the
// product is (cr*wr + ci*(-wi)) + j (ci*wr + cr*wi): the rounding of cr*wr - ci*wi and
// cr*wi + ci*wr exactly, computed for both parts at once (every path here gives the same bits).
void stage_sse2(double* d, int n, int half, const double* wre, const double* wim) {
    for (int s = 0; s < n; s += 2 * half) {
        double* lo = d + 2 * s;
        double* hi = d + 2 * (s + half);
        for (int j = 0; j < half; ++j) {
#if defined(__SSE2__)
            const __m128d c = _mm_loadu_pd(hi + 2 * j);
            const __m128d swapped = _mm_shuffle_pd(c, c, 1);
            const __m128d b = _mm_add_pd(_mm_mul_pd(c, _mm_loadu_pd(wre + 2 * j)),
                                         _mm_mul_pd(swapped, _mm_loadu_pd(wim + 2 * j)));
            const __m128d a = _mm_loadu_pd(lo + 2 * j);
            _mm_storeu_pd(lo + 2 * j, _mm_add_pd(a, b));
            _mm_storeu_pd(hi + 2 * j, _mm_sub_pd(a, b));
#else
            const double cr = hi[2 * j], ci = hi[2 * j + 1];
            const double br = cr * wre[2 * j] + ci * wim[2 * j];
            const double bi = ci * wre[2 * j + 1] + cr * wim[2 * j + 1];
            const double ar = lo[2 * j], ai = lo[2 * j + 1];
            lo[2 * j] = ar + br, lo[2 * j + 1] = ai + bi;
            hi[2 * j] = ar - br, hi[2 * j + 1] = ai - bi;
#endif
        }
    }
}

#if defined(__x86_64__)
// The same butterflies two at a time (AVX: multiplies and adds only, no fused multiply-add),
// for the stages of an even half-length.
__attribute__((target("avx"))) void stage_avx(double* d, int n, int half, const double* wre,
                                              const double* wim) {
    for (int s = 0; s < n; s += 2 * half) {
        double* lo = d + 2 * s;
        double* hi = d + 2 * (s + half);
        for (int j = 0; j < half; j += 2) {
            const __m256d c = _mm256_loadu_pd(hi + 2 * j);
            const __m256d swapped = _mm256_permute_pd(c, 0x5);
            const __m256d b = _mm256_add_pd(_mm256_mul_pd(c, _mm256_loadu_pd(wre + 2 * j)),
                                            _mm256_mul_pd(swapped, _mm256_loadu_pd(wim + 2 * j)));
            const __m256d a = _mm256_loadu_pd(lo + 2 * j);
            _mm256_storeu_pd(lo + 2 * j, _mm256_add_pd(a, b));
            _mm256_storeu_pd(hi + 2 * j, _mm256_sub_pd(a, b));
        }
    }
}
#endif

void transform(const FftPlan& plan, std::complex<double>* x, bool inverse) {
    const int n = plan.n;
    for (int i = 0; i < n; ++i) {
        const int r = plan.rev[i];
        if (r > i) std::swap(x[i], x[r]);
    }
    double* d = reinterpret_cast<double*>(x); // std::complex<double> is an array of two doubles
    const double* wre = inverse ? plan.inv_re.data() : plan.fwd_re.data();
    const double* wim = inverse ? plan.inv_im.data() : plan.fwd_im.data();
#if defined(__x86_64__)
    const bool avx = __builtin_cpu_supports("avx");
#else
    const bool avx = false;
#endif
    for (int half = 1; half < n; half <<= 1) {
        const size_t at = size_t(2) * (half - 1);
#if defined(__x86_64__)
        if (avx && half >= 2) {
            stage_avx(d, n, half, wre + at, wim + at);
            continue;
        }
#endif
        stage_sse2(d, n, half, wre + at, wim + at);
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
