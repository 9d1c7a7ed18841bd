// Frame synchronisation: framing-sequence search, clock estimate, second pass, clock-line fit.
#pragma once

#include <cstdint>

#include "driver/run_state.h"

namespace tolvane {

inline constexpr int kFrameLen = 271;          // template length, track samples
inline constexpr int kSearchCandidates = 5400; // start positions tried by the initial search
inline constexpr int kConfirmReach = 72;       // confirmation shifts -72..+72
inline constexpr int kConfirmLags = 2 * kConfirmReach + 1;
inline constexpr int kConfirmSpan = kFrameLen + kConfirmLags - 1; // samples a confirmation reads
inline constexpr int kPeriodReach = 26; // block-period refinement -26..+26
inline constexpr int kSc0First = -36;   // sub-carrier 0 shifts -36..+47
inline constexpr int kSc0Last = 47;
inline constexpr int kOutlyingLimit = 278; // largest accepted line offset deviation
inline constexpr float kMinBlockPeriod = 27621.0f;
inline constexpr float kMaxBlockPeriod = 28179.0f;
inline constexpr double kFrameMean = 1.993029; // template mean, subtracted from level offsets

extern const float pm8_frame[271]; // framing-sequence template in track units

// Sliding Pearson correlation of r[0..n-1] against x[l..l+n-1], l = 0..m-1. Writes the best lag,
// the window mean and deviation there, and returns the correlation at the best lag.
// A lag whose window is constant has no correlation and never becomes the best lag. When no lag
// has a correlation (every window constant, or a constant reference), returns 0 with lag 0 and the
// mean and deviation of the window at lag 0.
float xcor4c(const float* r, const float* x, uint32_t n, uint32_t m, int* lag, float* mean,
             float* dev);

// ---------------------------------------------------------------------------------------------
// Framing search
// ---------------------------------------------------------------------------------------------

// Misfit of the template at track position p: (1/271) sum of squared differences, each term
// formed and summed in double in template order; read under the track rule.
float frame_misfit(const Track& t, int64_t p);

// Spread product of the misfits mse[0..n-1]: mean times deviation, leaving out the worst misfit
// (the first of equal ones) when n > 2. Returns 0 for n < 2 (no spread).
double spread_product(const float* mse, int n);

// Misfits of the train at positions pos[0..n-1] into mse, and their spread product.
double train_product(const Track& t, const int64_t* pos, int n, float* mse);

// First candidate position of the initial search: max(0, (d - 1647) - trunc((nframe - 1) cpb)
// - 5669), the product formed in double.
int32_t search_start_index(int32_t d, int32_t nframe, float cpb);

// Initial search on one track: trains floor(f cpb) + s for s = start .. start + 5399. Writes the
// smallest spread product and the offset (from start) of the first candidate reaching it. `mse`
// holds nframe floats of working storage.
void initial_search(const Track& t, int32_t start, int32_t nframe, float cpb, float* mse,
                    double* best_prod, int32_t* best_off);

// The sub-carrier among 1..7 with the smallest product (the lowest on ties).
int32_t pick_best_subcarrier(const double* prod);

// Index of the smallest of mse[0..n-1], the first on ties.
int32_t smallest_misfit(const float* mse, int n);

// Block-period refinement: trains anchor_pos + floor((f - anchor) (cpb + delta) + 0.5) for delta =
// -26..+26. Returns the delta of the smallest product (the smallest delta on ties), its product in
// *best_prod.
int32_t refine_period(const Track& t, int32_t anchor_pos, int32_t anchor, int32_t nframe, float cpb,
                      float* mse, double* best_prod);

// Confirms the framing sequence at *pos by correlation over the shifts -72..+72. When confirmed,
// moves *pos by the shift, writes the level offset of the new window to *bias (when not null) and
// returns true; otherwise leaves *pos and returns false.
bool confirm_frame(const Track& t, int32_t* pos, float* bias);

// The framing search of one demodulator pass on the run state (report lines included).
void frame_search();

// ---------------------------------------------------------------------------------------------
// Clock lines and final geometry
// ---------------------------------------------------------------------------------------------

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

// Steps after the last pass: train on all sub-carriers, sub-carrier 0 shift, confirmation of
// every sequence, framing table, clock lines, final block period, outlying lines, repaired
// positions and level removal.
void fix_framing();

// The passes of the synchronisation: framing search, clock line of the best sub-carrier and, when
// the block period had to be corrected on the first pass, a new frequency scale and one more pass
// through `demod_pass` and the search; then fix_framing(). Returns 0 or demod_pass's status.
int synchronise_passes(int (*demod_pass)());

// The synchronisation stage: framing search, clock line, optional second demodulator pass, and
// the final framing positions and levelled tracks. Returns 0 or the StatusCode that ends the run.
int synchronise();

} // namespace tolvane
