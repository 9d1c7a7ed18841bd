// Windowed 4096-point and 1024-point magnitude spectra of stretches of the recording.
#pragma once

#include <cstdint>

namespace tolvane {

inline constexpr int kFftN = 4096;
inline constexpr int kFftNW = 1024;

extern int16_t datarI[kFftN];
extern float inr[kFftN];
extern float ini[kFftN];
extern float outr[kFftN];
extern float outi[kFftN];
extern float mag[3][kFftN];
extern float wind[kFftN];
extern float windW[kFftNW];
extern float snqt[kFftN / 4 + 1];
extern float snqtW[kFftNW / 4 + 1];

// Fills the Hamming windows wind and windW.
void init_windows();
// Start-up of the spectral readers for the run's sample period t_step: both sine tables with the
// bin widths f_stepd and f_stepdW, both windows, and win_flg = 1.
void init_spectra();

// Reads 4096 samples of `inf` from sample `start` (a negative start reads from sample 0),
// windows them when win == 1 and transforms them into outr/outi. Returns 0, 1 after a short
// read (missing samples are 0), or -1 when the file cannot be positioned.
int do_dft(int start, int win);
// The same for 1024 samples; a start below -22 cannot be positioned and returns -1.
int do_dftW(int start, int win);
// Magnitudes of n bins; a magnitude of at most 1e-10 becomes 0.001.
void set_linmag(const float* re, const float* im, float* out, int n);

} // namespace tolvane
