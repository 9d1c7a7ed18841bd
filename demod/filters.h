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

void dfilter(const float* x, float* y, uint32_t n, uint32_t h, const float* c);
void ddfilter(const float* x, float* y, uint32_t n, uint32_t h, uint32_t d, const float* c);
void ds1t(const float* x, float* y, uint32_t n);
// ds1t(x + 8, y, kDs1Out) of the kDs1In values x[0..kDs1In-1] held split by phase: x[j] at
// split[(j % 5) * kDs1Phase + j / 5] (the mixer writes a chunk so).
inline constexpr int kDs1In = 2707;
inline constexpr uint32_t kDs1Out = 539;
inline constexpr int kDs1Phase = 542;
static_assert(kDs1In <= 5 * kDs1Phase && 5 * (kDs1Out - 1) + 16 < kDs1In);
void ds1t_split(const float* split, float* y);
void ds2t(const float* x, float* y, uint32_t n);
void ds3t(const float* x, float* y, uint32_t n);
void lpf01(const float* x, float* y, uint32_t n);
void I2xxPI(const float* x, float* y, uint32_t m);
float I20xxPI(int k, const float* p);
// Interpolation by 40; 0 on success, -1 if its working buffer cannot be obtained.
int I40xxPI(const float* x, float* y, uint32_t m);

} // namespace tolvane
