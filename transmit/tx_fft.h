// Small complex radix-2 FFT used by the transmitter's and the channel simulator's block filters.
#pragma once

#include <complex>
#include <vector>

namespace tolvane::tx {

// Plan for complex transforms of one power-of-two size: bit-reversal table and, for each stage
// of half-length h, the twiddles w = exp(-+j*2*pi*k/(2h)), k = 0 .. h-1, laid out as the
// butterfly reads them from index 2*(h-1): (re w, re w) in `*_re`, (-im w, im w) in `*_im`.
struct FftPlan {
    int n = 0;
    std::vector<int> rev;
    std::vector<double> fwd_re, fwd_im, inv_re, inv_im;
};

// Builds the plan for size n (a power of two, at least 2). Returns false for other sizes.
bool make_fft_plan(int n, FftPlan& plan);

// In-place transform of plan.n values: forward uses exp(-j...), inverse exp(+j...) and scales
// by 1/n, so that inverse(forward(x)) = x.
void fft_forward(const FftPlan& plan, std::complex<double>* x);
void fft_inverse(const FftPlan& plan, std::complex<double>* x);

// Transform, at plan.n points, of the zero-phase impulse response of a filter given by its gain
// at each frequency (Hz, for sample rate fs): the gain is sampled finely (32768 points),
// transformed to the time domain, cut to +-half_taps with a raised-cosine taper over the taps
// beyond +-flat_taps only, placed circularly and transformed back. Tapering only the outer part
// keeps narrow transition bands.
std::vector<std::complex<double>> zero_phase_response(const FftPlan& plan, double fs,
                                                      double (*gain)(double), int half_taps,
                                                      int flat_taps);

} // namespace tolvane::tx
