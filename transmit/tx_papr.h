// Crest-factor reduction for peak-limited transmitters: iterative clipping, with the clipped
// excess filtered back into the signal's own band before it is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::tx {

// Band the signal occupies, Hz: the sub-carriers' low-passed spectra (575 - 135 to 2185 + 135)
// and the leader tones inside it. The clipping correction is confined to it.
inline constexpr double kBandLo = 440.0;
inline constexpr double kBandHi = 2320.0;
inline constexpr double kBandEdge = 15.0; // transition inside each edge, Hz

// Peak and mean power of x over the span from its first to its last sample that is non-zero once
// rounded to 16 bits (the span over which the channel simulator measures the SNR); both 0 when
// there is none.
struct PowerStats {
    double peak = 0.0;       // largest |x|
    double mean_power = 0.0; // mean of x^2 over the span
    double papr_db() const;  // 10 log10(peak^2 / mean power); 0 for an all-zero x
};
PowerStats power_stats(const std::vector<float>& x);
// The same over x[first .. last); the peak is taken over all of x.
PowerStats power_stats(const std::vector<float>& x, size_t first, size_t last);

struct PaprResult {
    double before_db = 0.0; // peak-to-mean power ratio of the input
    double after_db = 0.0;  // of the output
    int iterations = 0;     // clipping passes that changed the signal
};

// Lowers the peak-to-mean power ratio of x (leader, sub-carriers and trailer alike) towards
// target_db: each pass clips x at sqrt(mean power * 10^(target_db/10)), filters the clipped
// excess with a zero-phase band-pass that passes kBandLo..kBandHi (gain 1 inside the
// transitions, 0 outside the band) and subtracts it. Peaks regrow a little after each
// filtering, so the clip level is lowered by the overshoot of the pass before. Nothing outside
// the band changes. Stops after `passes` passes or when the ratio is within 0.05 dB of the
// target. Deterministic for any `threads`.
PaprResult reduce_papr(std::vector<float>& x, double target_db, int passes, int threads);

// Applies the band-pass above to x (zero-phase, the same overlap-save grid for any `threads`).
std::vector<double> band_filter(const std::vector<double>& x, int threads);

} // namespace tolvane::tx
