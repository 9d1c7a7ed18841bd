// Tone-burst detection and frequency fit on one magnitude spectrum.
#pragma once

#include <cstdint>

namespace tolvane {

extern const double pm_nom_lt[12];      // nominal leader/trailer tone frequencies, Hz
extern const float trail_spec_nom[168]; // reference 1024-point burst spectrum, bins 47..214

// Highest Pearson correlation of ref[0..M-1] with x[j..j+M-1] over shifts j = 0..nshift-1;
// `best` gets the smallest shift reaching it.
float best_shift_correlation(const float* ref, const float* x, unsigned M, unsigned nshift,
                             int* best);

// The reference's own sums, formed once for all the windows it is correlated with.
struct XcorRef {
    const float* ref = nullptr;
    unsigned M = 0;
    float dr = 0.0f; // M sum r^2 - (sum r)^2, summed in long double
    double sr = 0.0; // sum r
};
XcorRef xcor_reference(const float* ref, unsigned M);
// The same correlation with a prepared reference.
float best_shift_correlation(const XcorRef& ref, const float* x, unsigned nshift, int* best);
// Correlations at shifts j = 0..n-1 into r[0..n-1], each exactly as best_shift_correlation forms it
// (NaN for a window without deviation). Several shifts are summed side by side, each in its own
// order.
void xcor_shifts(const XcorRef& ref, const float* x, unsigned n, float* r);
// Peak search around the expected bins exidx[0..11] of a 4096-point spectrum (find_tone_peaks)
// or a 1024-point spectrum (find_tone_peaks_coarse) of bin width `delta` Hz.
int find_tone_peaks(const float* mag, const int* exidx, double delta, float* pk_freq,
                    float* pk_qual, int32_t* pk_tone, int32_t* pk_mask);
int find_tone_peaks_coarse(const float* mag, const int* exidxW, double delta, float* pk_freq,
                           float* pk_qual, int32_t* pk_tone, int32_t* pk_mask);
// Spacing test: keeps the tones whose spacings agree with the nominal ones; -1 if fewer than 5.
int match_peaks_to_tones(const float* pk_freq, const int32_t* pk_tone, int n, int32_t* out,
                         double tol);
// Least-squares fit freq = scale * nominal + offset over n tones. Returns 0.
int fit_scale_offset(const float* pk_freq, const int32_t* tones, int n, float* scale,
                     float* offset);

} // namespace tolvane
