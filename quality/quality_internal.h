// Helpers of the signal-quality estimate, for its own tests.
#pragma once

#include "quality/quality.h"

namespace tolvane {

// The figures from per-sub-carrier SNRs (the spreads left 0): each limited to the range, the
// whole their mean, the weakest the lowest.
SignalQuality quality_from_subcarriers(const std::array<double, kNumSub>& sub_snr_db);

// The rms distance from the nearest level that Gaussian level errors of standard deviation
// sigma give (the errors fold into [-1/2, 1/2]).
double folded_rms(double sigma);
// Its inverse: the sigma whose folded rms distance is `rms` (saturates near uniform spread).
double unfold_rms(double rms);

} // namespace tolvane
