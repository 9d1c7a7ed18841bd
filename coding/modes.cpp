/*
 * Turns a mode number into its decoding parameters through table look-ups.
 */
#include "coding/modes.h"

#include <cstddef>

namespace tolvane {

ModeDecision mode_decision(int32_t mode) {
    ModeDecision d;
    // Clamped first because d.mode indexes both tables below.
    d.mode = mode < 0 ? 0 : (mode > 3 ? 3 : mode);
    d.iidx_mn1 = iidx_mnx[static_cast<std::size_t>(d.mode)];
    d.k1 = kx[static_cast<std::size_t>(d.mode)];
    d.t1 = d.k1 / 2;
    return d;
}

} // namespace tolvane
