// Steps of the framing search and the clock fits, for their own tests.
#pragma once

#include "sync/sync.h"

namespace tolvane {

// Misfit of the template at track position p: (1/271) sum of squared differences, each term
// formed and summed in double in template order; read under the track rule.
float frame_misfit(const Track& t, int64_t p);

// Spread product of the misfits mse[0..n-1]: mean times deviation, leaving out the worst misfit
// (the first of equal ones) when n > 2. Returns 0 for n < 2 (no spread).
double spread_product(const float* mse, int n);

// First candidate position of the initial search: max(0, (d - 1647) - trunc((nframe - 1) cpb)
// - 5669), the product formed in double.
int32_t search_start_index(int32_t d, int32_t nframe, float cpb);

// Initial search on one track: trains floor(f cpb) + s for s = start .. start + 5399. Writes the
// smallest spread product and the offset (from start) of the first candidate reaching it.
void initial_search(const Track& t, int32_t start, int32_t nframe, float cpb, double* best_prod,
                    int32_t* best_off);

// The sub-carrier among 1..7 with the smallest product (the lowest on ties).
int32_t pick_best_subcarrier(const double* prod);

// Index of the smallest of mse[0..n-1], the first on ties.
int32_t smallest_misfit(const float* mse, int n);

// Block-period refinement: trains anchor_pos + floor((f - anchor) (cpb + delta) + 0.5) for delta =
// -26..+26. Returns the delta of the smallest product (the smallest delta on ties), its product in
// *best_prod.
int32_t refine_period(const Track& t, int32_t anchor_pos, int32_t anchor, int32_t nframe, float cpb,
                      float* mse, double* best_prod);

// Straight line position = offset + f slope through the confirmed positions pos[f] (good[f] = 1),
// f = 0..n-1, sums in double. Fitted only through more than 2 positions: then writes slope and
// offset and returns true; otherwise returns false and leaves them.
bool clock_line(const int32_t* pos, const uint8_t* good, int n, float* slope, float* offset);

// Final block period from the slopes of m fitted lines and the block period cpb, clamped to
// [27621, 28179].
float final_block_period(const float* slopes, int m, float cpb);

// Puts every unconfirmed position on the line offset + f period: floor(f period + offset + 0.5).
void repair_unconfirmed(int32_t* pos, const uint8_t* good, int n, float period, float offset);

// Subtracts the piecewise-linear level offset measured at the confirmed framing sequences from
// the track, segment by segment between framing positions; writes only inside the valid part.
void remove_level(Track& t, const int32_t* pos, const uint8_t* good, const float* bias, int n);

} // namespace tolvane
