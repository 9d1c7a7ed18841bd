// Steps of the demodulator (oscillator, mixer, phase unwrapping), for their own tests.
#pragma once

#include "demod/demod.h"

namespace tolvane {

// Oscillator of a sub-carrier at frequency fc (Hz) with drift r (Hz/s), sample period T and
// phase acceleration a: theta = 0, step = w = 2 pi T (fc - 893 r T).
demod_osc osc_start(double fc, double T, double r, double a);

// Restarts the oscillator at chunk offset M (samples from the first chunk's first sample) from
// its closed form: theta = M (w + a/2) + (a/2) M^2 reduced into [0, 2 pi), step = w + (M + 1) a.
void osc_restart(demod_osc& o, int64_t M);

// Cosine and sine of n oscillator phases (|th| below a few thousand radians), each within one
// unit in the last place.
void osc_sincos(const double* th, double* c, double* sn, int n);

// Mixes one chunk: c[j] = s[j] cos(theta), sn[j] = s[j] sin(theta), advancing the oscillator
// after every sample.
void mix_chunk(const int16_t* s, demod_osc& o, float* c, float* sn);

void mix_chunk_split(const int16_t* s, demod_osc& o, float* c, float* sn);

void mix_chunks_split(const int16_t (*s)[kChunkIn], demod_osc* o, int n, float (*c)[kMixSplit],
                      float (*sn)[kMixSplit]);

// Values a chunk writes when `nread` samples of it came from the recording.
int chunk_write_count(int64_t nread);

// atan2(y[j], x[j]) for n pairs, within a relative error of 2^-44 (far below a float's unit in
// the last place); NaN where x or y is zero or not finite, which callers treat as "no
// approximation".
void atan2_approx(const float* y, const float* x, double* r, int n);

// Unwraps the phases -atan2(s[q], c[q]) of n baseband pairs into phase[0..n-1], continuing from
// `uw` and leaving it at the last one: each value is the phase plus the multiple of 2 pi that
// keeps it within pi of the one before, stored as a float. The values, the unwrapping decisions
// and `uw` are exactly those the library atan2 gives: the approximation is used only where every
// value within its error bound leads to the same float and the same decision, and the library
// function decides the rest.
void unwrap_phases(const float* c, const float* s, int n, demod_unwrap& uw, float* phase);

} // namespace tolvane
