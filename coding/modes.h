// The four error-correction modes: check symbols per block, identification words, and the
// parameters a run decodes with once its mode is known.
#pragma once

#include <array>
#include <cstdint>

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

// The decision for a mode 0..3 (no votes); a mode outside is clamped into 0..3.
ModeDecision mode_decision(int32_t mode);

} // namespace tolvane
