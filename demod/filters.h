// Filter library: symmetric FIR filters, the decimate-by-40 chain, the smoothing low-pass and the
// interpolator by 40. All arrays are 32-bit floats; every output is accumulated in double.
// The input pointer designates the sample on which output 0 is centred; filters read before it.
#pragma once

#include <cstdint>

namespace tolvane {

extern const float ds1cf[9];
extern const float ds2cf[10];
extern const float ds3cf[15];
extern const float lp01cf[17];
extern const float is1cI[12];
extern const float is2cI[20][8]; // row k = fraction k/20; row 0 unused

void fir_filter(const float* x, float* y, uint32_t n, uint32_t h, const float* c);
void fir_filter_decimating(const float* x, float* y, uint32_t n, uint32_t h, uint32_t d,
                           const float* c);
void decimate_by_5(const float* x, float* y, uint32_t n);
// decimate_by_5(x + 8, y, kDs1Out) of the kDs1In values x[0..kDs1In-1] held split by phase: x[j] at
// split[(j % 5) * kDs1Phase + j / 5] (the mixer writes a chunk so).
inline constexpr int kDs1In = 2707;
inline constexpr uint32_t kDs1Out = 539;
inline constexpr int kDs1Phase = 542;
static_assert(kDs1In <= 5 * kDs1Phase && 5 * (kDs1Out - 1) + 16 < kDs1In);
void decimate_by_5_split(const float* split, float* y);
void decimate_by_4(const float* x, float* y, uint32_t n);
void decimate_by_2(const float* x, float* y, uint32_t n);
void smoothing_lowpass(const float* x, float* y, uint32_t n);
void interpolate_by_2(const float* x, float* y, uint32_t m);
float interpolate_by_20_at(int k, const float* p);
// Interpolation by 40; 0 on success, -1 if its working buffer cannot be obtained.
int interpolate_by_40(const float* x, float* y, uint32_t m);

} // namespace tolvane
