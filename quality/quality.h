// Signal quality: the spread of the received phase-difference levels around the nine nominal
// levels at the symbol slots, per sub-carrier, turned into an SNR (dB in a 3 kHz bandwidth, the
// mean signal power over the noise power, as the channel simulator's --snr counts it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "demod/demod.h"
#include "design/design.h"

namespace tolvane {

// Levels read at the 306 channel-symbol slots of every block, per sub-carrier.
struct LevelObservations {
    int32_t nblock = 0;
    // levels[k][b * 306 + j]: sub-carrier k, block b, channel symbol j.
    std::array<std::vector<float>, kNumSub> levels;
};

// Places the slots of every block on every sub-carrier (as the block stage does) and reads the
// levels there; the sub-carriers on up to `threads` threads, the same values for every count.
LevelObservations observe_levels(const Tracks& tracks,
                                 const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                                 int32_t nblock, int threads);
// The same from grids sampled beforehand (sample_blocks).
LevelObservations observe_levels(const Tracks& tracks, const BlockGrids& grids);

struct SignalQuality {
    bool known = false;                       // levels were read (a block stage was reached)
    double snr_db = 0.0;                      // the whole signal
    std::array<double, kNumSub> sub_snr_db{}; // the SNR the signal would have if every
                                              // sub-carrier were like this one
    int weakest = 0;                          // sub-carrier with the lowest SNR
    std::array<double, kNumSub> spread{};     // rms distance of the levels from the nearest level
};

// Estimates the SNR from the levels.
SignalQuality estimate_quality(const LevelObservations& obs);

// The rms distance from the nearest level that Gaussian level errors of standard deviation
// sigma give (the errors fold into [-1/2, 1/2]).
double folded_rms(double sigma);
// Its inverse: the sigma whose folded rms distance is `rms` (saturates near uniform spread).
double unfold_rms(double rms);
// SNR in dB for Gaussian level errors of standard deviation sigma, and back.
double snr_from_sigma(double sigma);
double sigma_from_snr(double snr_db);

// An SNR as the quality line says it: `word` and "11.8 dB", or "above 40 dB" / "below 4 dB"
// outside the range the estimate can tell.
std::string snr_words(double snr_db, const char* word);

// "signal quality: SNR about 11.8 dB; weakest sub-carrier 6 at 9.9 dB" (no newline).
std::string quality_line(const SignalQuality& q);

} // namespace tolvane
