// Error-correction mode determination from the identification words read on the tracks.
#pragma once

#include <cstdint>
#include <vector>

#include "coding/modes.h"
#include "demod/track.h"
#include "output/sink.h"

namespace tolvane {

// The determination on explicit arrays: tracks[0..7], framing positions fpos[0..7] (nframe
// entries each), weights out (4 floats). A reading whose track index lies outside the valid part
// of its track, or whose framing position is missing, is skipped and casts no vote. Prints the
// weights table and returns the selected mode 0..3.
int determine_ec_mode_on(const Track* tracks, const std::vector<int32_t>* fpos, int32_t nframe,
                         float* weights, Reporter& rep);

// Reads the identification words around the first and last framing sequences, prints the
// weights table and returns the mode with the largest weight.
ModeDecision determine_ec_mode(const Track* tracks, const std::vector<int32_t>* fpos,
                               int32_t nframe, Reporter& rep);

// How many of the six identification words before the first framing sequence, and of the six
// after the last, read as the words of `mode` (a reading outside a track counts as none).
struct IdentificationWords {
    int before = 0;
    int after = 0;
};
// Words of the six that show them readable, and words of data that read as identification
// words now and then by chance.
inline constexpr int kIdentificationSeen = 4;
inline constexpr int kIdentificationChance = 2;
IdentificationWords identification_words(const Track* tracks, const std::vector<int32_t>* fpos,
                                         int32_t nframe, int32_t mode);

} // namespace tolvane
