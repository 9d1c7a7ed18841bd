// Small complex radix-2 FFT used by the transmitter's and the channel simulator's block filters.
#pragma once

#include <complex>
#include <vector>

namespace tolvane::tx {

// Plan for complex transforms of one power-of-two size: bit-reversal table and twiddles.
struct FftPlan {
    int n = 0;
    std::vector<int> rev;
    std::vector<std::complex<double>> tw; // exp(-j*2*pi*k/n), k = 0 .. n/2-1
};

// Builds the plan for size n (a power of two, at least 2). Returns false for other sizes.
bool make_fft_plan(int n, FftPlan& plan);

// In-place transform of plan.n values: forward uses exp(-j...), inverse exp(+j...) and scales
// by 1/n, so that inverse(forward(x)) = x.
void fft_forward(const FftPlan& plan, std::complex<double>* x);
void fft_inverse(const FftPlan& plan, std::complex<double>* x);

} // namespace tolvane::tx
