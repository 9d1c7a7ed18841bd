// Signal quality: the spread of the received phase-difference levels around the nine nominal
// levels where the block stage read the symbols, per sub-carrier, turned into an SNR (dB in a
// 3 kHz bandwidth, the mean signal power over the noise power, as the channel simulator's --snr
// counts it); and the audio level of the samples decoded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "demod/demod.h"
#include "design/design.h"
#include "input/recording.h"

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
// The levels where the block stage read its blocks: `planned` (observe_levels on the grids it
// was given) with each block it decoded from elsewhere (re-timed, or split at a slip) replaced
// by the levels read there.
LevelObservations levels_as_read(LevelObservations planned, const BlocksResult& blocks);

struct SignalQuality {
    bool known = false; // levels were read (a block stage was reached)
    // The SNR the signal would have if every sub-carrier were like this one, limited to the range
    // the estimate can tell (snr_shown_min() .. kSnrShownMax).
    std::array<double, kNumSub> sub_snr_db{};
    double snr_db = 0.0; // the mean of sub_snr_db: never below the weakest, above the range
                         // only when every sub-carrier is
    int weakest = 0;     // sub-carrier with the lowest SNR (the first of equal ones)
    std::array<double, kNumSub> spread{}; // rms distance of the levels from the nearest level
};

// The range of SNRs the estimate can tell: above kSnrShownMax the spread is the transmitter's own
// residual error more than noise; snr_shown_min() is the SNR of levels spread nearly uniformly.
inline constexpr double kSnrShownMax = 40.0;
double snr_shown_min();

// Estimates the SNR from the levels.
SignalQuality estimate_quality(const LevelObservations& obs);

// SNR in dB for Gaussian level errors of standard deviation sigma, and back.
double snr_from_sigma(double sigma);
double sigma_from_snr(double snr_db);

// An SNR as the quality line says it: `word` and "11.8 dB", or "above 40 dB" / "below 4 dB"
// outside the range the estimate can tell.
std::string snr_words(double snr_db, const char* word);

// "signal quality: SNR about 11.8 dB; weakest sub-carrier 6 at 9.9 dB", or "signal quality: SNR
// above 40 dB on every sub-carrier" (no newline).
std::string quality_line(const SignalQuality& q);

// The level of the samples decoded (after the channel choice and any resampling, on the 16-bit
// scale): full scale is 32768, and a sample at +-32767 or beyond is at full scale (a float file's
// +-1.0 reads as +-32767), counted as clipped.
struct AudioLevel {
    bool known = false;       // samples were read
    int64_t samples = 0;      // their number
    int32_t peak = 0;         // the largest magnitude
    double rms = 0.0;         // the root mean square
    int64_t clipped = 0;      // samples at full scale
    double peak_dbfs() const; // -infinity for silence
    double rms_dbfs() const;
};
// The level of x[0..n); of every sample of a recording (read in pieces).
AudioLevel measure_audio_level(const int16_t* x, int64_t n);
AudioLevel measure_audio_level(const Recording& rec);
// "audio level: peak -0.0 dBFS, RMS -12.3 dBFS; 32450 samples clipped" ("no samples clipped"
// when none was), or "audio level: silence (every sample is 0)" (no newline).
std::string level_line(const AudioLevel& a);

} // namespace tolvane
