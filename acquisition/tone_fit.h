// Tone-burst detection and frequency fit on one magnitude spectrum.
#pragma once

#include <cstdint>

namespace tolvane {

extern const double pm_nom_lt[12];      // nominal leader/trailer tone frequencies, Hz
extern const float trail_spec_nom[168]; // reference 1024-point burst spectrum, bins 47..214

// Highest Pearson correlation of ref[0..M-1] with x[j..j+M-1] over shifts j = 0..nshift-1;
// `best` gets the smallest shift reaching it.
float xcor4b(const float* ref, const float* x, unsigned M, unsigned nshift, int* best);
// Peak search around the expected bins exidx[0..11] of a 4096-point spectrum (find_local_max3)
// or a 1024-point spectrum (find_local_max3W) of bin width `delta` Hz.
int find_local_max3(const float* mag, const int* exidx, double delta, float* pk_freq,
                    float* pk_qual, int32_t* pk_tone, int32_t* pk_mask);
int find_local_max3W(const float* mag, const int* exidxW, double delta, float* pk_freq,
                     float* pk_qual, int32_t* pk_tone, int32_t* pk_mask);
// Spacing test: keeps the tones whose spacings agree with the nominal ones; -1 if fewer than 5.
int lm_match3(const float* pk_freq, const int32_t* pk_tone, int n, int32_t* out, double tol);
// Least-squares fit freq = scale * nominal + offset over n tones. Returns 0.
int cbfitx(const float* pk_freq, const int32_t* tones, int n, float* scale, float* offset);

} // namespace tolvane
