// What a picture of a run needs, kept by the driver from the stage results when
// DecodeOptions::observe asks for it (DecodeOutcome::trace).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "design/design.h"
#include "quality/quality.h"

namespace tolvane {

struct RunTrace {
    std::vector<int16_t> samples; // the recording (after the reader), sample 0 first
    double t_period = kDefaultTPeriod;
    int32_t leader = 0;  // sample index of the leader's fit
    int32_t trailer = 0; // and of the trailer's
    float foffset = 0.0f;
    float fscale = 1.0f;              // the scale the tracks were demodulated at
    std::array<double, kNumSub> fc{}; // corrected sub-carrier frequencies, Hz
    std::vector<int64_t> boundaries;  // sample index of every framing sequence (sub-carrier 0)
    LevelObservations levels;         // levels at the symbol slots
    // Per block, what its report line says.
    struct Block {
        int changes = 0;               // inner-code changes
        std::array<int, 4> erasures{}; // the four erasure-list lengths
        int outer = 0;                 // outer decoder's changes (negative: refused)
        char flag = '+';               // '+' decoded, '-' not
    };
    std::vector<Block> blocks;
};

} // namespace tolvane
