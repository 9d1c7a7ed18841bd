// Real FFT: quarter-wave sine tables and an iterative radix-2 transform.
#pragma once

namespace tolvane {

// Fills table[i] = sin(2*pi*i/N) for i = 0..N/4 (single precision) and returns the bin width
// 1 / (N * T) in Hz, with N * T rounded to single precision first. N is a power of two >= 4.
double init_fft_table(unsigned N, float T, float* table);

// Complex FFT of length last + 1 in natural order, using the quarter-wave table of init_fft_table.
// Forward (inverse != 1): Y[k] = sum x[n] e^(-2 pi i k n / N), unscaled; with real == 1 the
// imaginary input is not read. Inverse (inverse == 1): e^(+...) and divided by N.
// Inputs and outputs are distinct arrays; nothing is allocated.
void real_fft(const float* xr, const float* xi, float* yr, float* yi, const float* table,
              unsigned last, int inverse, int real);

} // namespace tolvane
