// Error-correction mode determination from the identification words.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "demod/track.h"
#include "output/sink.h"

namespace tolvane {

// Check symbols per block (k1) and the check symbols that follow the data (iidx_mn1) per mode.
inline constexpr std::array<int32_t, 4> kx = {32, 64, 128, 214};
inline constexpr std::array<int32_t, 4> iidx_mnx = {32, 64, 128, 214};
inline constexpr std::array<uint32_t, 4> ec_mode_id1xxsym = {12, 6, 10, 3};
inline constexpr std::array<uint32_t, 4> ec_mode_id2xxsym = {6, 5, 9, 10};

// The error-correction mode a run decodes with, and what follows from it.
struct ModeDecision {
    int32_t mode = 0;
    int32_t k1 = 32;                // check symbols per block
    int32_t t1 = 16;                // error capacity, k1 / 2
    int32_t iidx_mn1 = 32;          // symbols after the data
    std::array<float, 4> weights{}; // the votes for each mode
};

// The decision for a mode 0..3 (no votes).
ModeDecision mode_decision(int32_t mode);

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
