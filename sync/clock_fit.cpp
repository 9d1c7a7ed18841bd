// Demodulator passes, framing on all sub-carriers, clock-line fits, final block period, repaired
// positions and level removal.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "parallel/parallel_for.h"
#include "sync/sync.h"
#include "sync/sync_internal.h"

namespace tolvane {

namespace {

constexpr double kNominalBlock = 27900.0; // block length in samples at frequency scale 1

// Rounds to the nearest integer with halves going up, so 2.5 gives 3 and -2.5 gives -2. The range
// is tested before the cast because converting an out-of-range double is undefined; the negated
// comparison also catches NaN, which comes out as the maximum.
int32_t round_to_i32(double v) {
    const double r = std::floor(v + 0.5);
    if (!(r < 2147483647.0)) return std::numeric_limits<int32_t>::max();
    if (!(r > -2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Subtracts the level B0 + i (B1 - B0) / (P1 - P0) from t[P0 + i], i = 0 .. P1 - P0 - 1, for the
// indices that lie inside the valid part.
void level_segment(Track& t, int64_t p0, double b0, int64_t p1, double b1) {
    // An empty or reversed segment removes nothing, which also keeps the division by len below
    // away from zero.
    if (p1 <= p0) return;
    const int64_t len = p1 - p0;
    const double step = (b1 - b0) / static_cast<double>(len);
    // Clipping moves only the loop bounds, so the ramp still counts from p0. With p0 = -10, b0 =
    // 0, p1 = 90 and b1 = 1, the first sample touched is t[0] at i = 10, and it loses 0.1. A
    // segment wholly outside the valid part leaves i1 <= i0, and the loop does not run.
    const int64_t i0 = p0 < 0 ? -p0 : 0;
    const int64_t i1 = p1 > t.valid ? t.valid - p0 : len;
    float* d = t.data();
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t j = p0 + i;
        d[j] = static_cast<float>(static_cast<double>(d[j]) - (b0 + static_cast<double>(i) * step));
    }
}

} // namespace

void Framing::allocate(int32_t n) {
    const size_t sz = static_cast<size_t>(n > 0 ? n : 0);
    for (int k = 0; k < kNumSub; ++k) pos[k].assign(sz, 0);
    for (int k = 0; k < kNumSub; ++k) good[k].assign(sz, 0);
    for (int k = 0; k < kNumSub; ++k) bias[k].assign(sz, 0.0f);
}

// Fits the clock line of the best sub-carrier alone. The slope starts as refined_cpb, and
// clock_line leaves it untouched when it fails, so too few confirmed sequences yield the refined
// period. The fitted offset is discarded.
float best_clock_slope(const Framing& fr, int32_t nframe) {
    const int bs = fr.best_subcarrier;
    float slope = fr.refined_cpb;
    float offset = static_cast<float>(fr.search_start + fr.best_offset[bs]);
    if (static_cast<size_t>(nframe) <= fr.pos[bs].size() && nframe > 0)
        clock_line(fr.pos[bs].data(), fr.good[bs].data(), nframe, &slope, &offset);
    return slope;
}

// A measured block longer than nominal gives a scale below 1: a slope of 28000 gives about 0.9964.
float second_pass_scale(float slope) {
    return static_cast<float>(kNominalBlock / static_cast<double>(slope));
}

// Least-squares line pos = offset + slope * f through the confirmed sequences, from running sums.
// Sequences 0, 1 and 3 at 100, 28000 and 83800 give slope 390600 / 14 = 27900 and offset 37300 -
// 37200 = 100.
bool clock_line(const int32_t* pos, const uint8_t* good, int n, float* slope, float* offset) {
    double cnt = 0.0, sf = 0.0, sy = 0.0, sfy = 0.0, sff = 0.0;
    for (int f = 0; f < n; ++f) {
        if (good[f] != 1) continue;
        const double y = pos[f];
        cnt += 1.0;
        sf += f;
        sy += y;
        sfy += f * y;
        sff += static_cast<double>(f) * f;
    }
    // Fewer than three points is no fit, and the outputs keep the caller's values, which
    // best_clock_slope relies on. Past this test the indices f are distinct, so the denominator is
    // not zero.
    if (cnt <= 2.0) return false;
    const double s = (cnt * sfy - sf * sy) / (cnt * sff - sf * sf);
    *slope = static_cast<float>(s);
    *offset = static_cast<float>(sy / cnt - s * sf / cnt);
    return true;
}

// With three or more slopes the highest and lowest are dropped and the rest averaged: 27899,
// 27900, 27901 and 27950 give 27900.5 before the limits apply. One or two slopes are averaged
// together with cpb_now, and with none cpb_now stands alone.
float final_block_period(const float* slopes, int m, float cpb_now) {
    double p = cpb_now;
    if (m > 2) {
        double sum = 0.0;
        float lo = slopes[0], hi = slopes[0];
        for (int i = 0; i < m; ++i) {
            sum += static_cast<double>(slopes[i]);
            if (slopes[i] < lo) lo = slopes[i];
            if (slopes[i] > hi) hi = slopes[i];
        }
        p = (sum - static_cast<double>(hi) - static_cast<double>(lo)) / (m - 2);
    } else if (m > 0) {
        double sum = cpb_now;
        for (int i = 0; i < m; ++i) sum += static_cast<double>(slopes[i]);
        p = sum / (m + 1);
    }
    float v = static_cast<float>(p);
    if (v > kMaxBlockPeriod) v = kMaxBlockPeriod;
    if (v < kMinBlockPeriod) v = kMinBlockPeriod;
    return v;
}

// Confirmed sequences keep their measured positions; the others move onto the line, so sequence 3
// with period 27900 and offset 100 goes to 83800.
void repair_unconfirmed(int32_t* pos, const uint8_t* good, int n, float period, float offset) {
    for (int f = 0; f < n; ++f)
        if (good[f] == 0)
            pos[f] = round_to_i32(f * static_cast<double>(period) + static_cast<double>(offset));
}

// Subtracts a piecewise linear level whose corners are the confirmed sequences. pos[0] and bias[0]
// open the first ramp even when sequence 0 is unconfirmed, so positions must be repaired and
// unconfirmed biases zero beforehand. If no sequence is confirmed, the track stays as it was.
void remove_level(Track& t, const int32_t* pos, const uint8_t* good, const float* bias, int n) {
    if (n <= 0) return;
    enum { kNoneYet, kConfirmed, kGap } state = good[0] == 1 ? kConfirmed : kNoneYet;
    int64_t p0 = pos[0];
    double b0 = bias[0];
    // Ends the ramp at sequence f and starts the next one there. The end sample belongs to the
    // next ramp, so it is not subtracted twice.
    auto close_at = [&](int f) {
        const int64_t p1 = pos[f];
        const double b1 = bias[f];
        level_segment(t, p0, b0, p1, b1);
        p0 = p1;
        b0 = b1;
    };
    for (int f = 1; f < n; ++f) {
        const bool ok = good[f] == 1;
        switch (state) {
        case kNoneYet:
            if (ok) {
                close_at(f);
                state = kConfirmed;
            }
            break;
        case kConfirmed:
            if (ok)
                close_at(f);
            else
                state = kGap;
            break;
        case kGap:
            // One ramp spans the whole gap. With evenly spaced positions, biases 0.1 at sequence 2
            // and 0.4 at sequence 5 put the level at 0.3 where unconfirmed sequence 4 lies.
            if (ok) {
                close_at(f);
                state = kConfirmed;
            } else if (f == n - 1) {
                close_at(f); // an unconfirmed sequence has level 0
            }
            break;
        }
    }
}

namespace {

// Confirmed sequences this close to their line are on it (those at the ends of a drifted train
// are confirmed up to about 10 samples off): no slip among them.
constexpr double kOnLine = 16.0;
// A confirmed sequence this close to the line is where the line puts it.
constexpr double kNearLine = 2.0;
// The laid train has drifted from the line when an unconfirmed sequence lies this far from it.
constexpr double kDrifted = kConfirmReach / 2.0;

} // namespace

void confirm_on_line(const Track& t, int32_t* pos, uint8_t* good, float* bias, int n) {
    float slope = 0.0f, offset = 0.0f;
    if (!clock_line(pos, good, n, &slope, &offset)) return;
    const auto line = [&](int f) {
        return static_cast<double>(offset) + static_cast<double>(slope) * f;
    };
    double drift = 0.0;
    for (int f = 0; f < n; ++f) {
        const double d = std::fabs(static_cast<double>(pos[f]) - line(f));
        if (good[f] == 1 && d > kOnLine) return;
        if (good[f] != 1) drift = std::max(drift, d);
    }
    if (drift <= kDrifted) return;
    // The unconfirmed sequences, and those confirmed at the edge of the reach a few samples off.
    for (int f = 0; f < n; ++f) {
        if (good[f] == 1 && std::fabs(static_cast<double>(pos[f]) - line(f)) <= kNearLine) continue;
        int32_t p = round_to_i32(std::floor(line(f) + 0.5));
        float b = 0.0f;
        if (!confirm_frame(t, &p, &b)) continue;
        pos[f] = p;
        good[f] = 1;
        bias[f] = b;
    }
}

void fix_framing(Tracks& tracks, int32_t nframe, float cpb, int threads, Reporter& rep, Framing& fr,
                 bool relay) {
    const int bs = fr.best_subcarrier;
    const int32_t n = nframe;
    auto& frame_pos = fr.pos;
    auto& frame_good = fr.good;
    auto& frame_bias = fr.bias;
    auto& dif7n = tracks.dif7n;
    const int32_t anchor_frame = fr.anchor_frame;
    const float refined_cpb = fr.refined_cpb;

    // Train on all sub-carriers from the confirmed anchor, with the refined period and stagger.
    const int64_t anchor_base = static_cast<int64_t>(frame_pos[bs][anchor_frame]) - soff[bs];
    for (int32_t f = 0; f < n; ++f) {
        const int64_t base =
            anchor_base + static_cast<int64_t>(std::floor(
                              (f - anchor_frame) * static_cast<double>(refined_cpb) + 0.5));
        for (int k = 0; k < kNumSub; ++k)
            frame_pos[k][f] = round_to_i32(static_cast<double>(base + soff[k]));
    }

    // Sub-carrier 0 has a position search of its own.
    {
        // The shifts are scored on threads, each with its own positions and misfits, and
        // compared in order afterwards.
        std::vector<double> prod(static_cast<size_t>(kSc0Last - kSc0First + 1));
        parallel_for(static_cast<int>(prod.size()), threads, [&](int s) {
            const int32_t e = kSc0First + s;
            std::vector<int64_t> pos(static_cast<size_t>(n > 0 ? n : 0));
            std::vector<float> mse(pos.size());
            for (int32_t f = 0; f < n; ++f) pos[f] = static_cast<int64_t>(frame_pos[0][f]) + e;
            prod[static_cast<size_t>(s)] = train_product(dif7n[0], pos.data(), n, mse.data());
        });
        double best = 0.0;
        int32_t best_e = kSc0First;
        for (int32_t e = kSc0First; e <= kSc0Last; ++e) {
            const double p = prod[static_cast<size_t>(e - kSc0First)];
            if (e == kSc0First || p < best) {
                best = p;
                best_e = e;
            }
        }
        fr.sc0_shift = best_e;
        if (fr.sc0_shift != 0)
            for (int32_t f = 0; f < n; ++f)
                frame_pos[0][f] = round_to_i32(static_cast<double>(frame_pos[0][f]) + fr.sc0_shift);
    }

    // Confirmation of every sequence on every sub-carrier, with its level offset.
    parallel_for(kNumSub, threads, [&](int k) {
        for (int32_t f = 0; f < n; ++f) {
            float bias = 0.0f;
            const bool ok = confirm_frame(dif7n[k], &frame_pos[k][f], &bias);
            frame_good[k][f] = ok ? 1 : 0;
            frame_bias[k][f] = ok ? bias : 0.0f;
        }
        if (relay)
            confirm_on_line(dif7n[k], frame_pos[k].data(), frame_good[k].data(),
                            frame_bias[k].data(), n);
    });

    rep.print("Good cases => 1,  Bad cases => 0\n");
    rep.print(" framing --------- sub-carrier index----------\n");
    rep.print("  index   0    1    2    3    4    5    6    7\n");
    for (int32_t f = 0; f < n; ++f) {
        rep.print("   %3d  ", f);
        for (int k = 0; k < kNumSub; ++k) rep.print("  %1c  ", frame_good[k][f] ? '1' : '0');
        rep.print("\n");
    }

    // Clock lines of all sub-carriers.
    float slopes[kNumSub];
    int m = 0;
    for (int k = 0; k < kNumSub; ++k) {
        if (clock_line(frame_pos[k].data(), frame_good[k].data(), n, &fr.fit_slope[k],
                       &fr.fit_offset[k])) {
            slopes[m++] = fr.fit_slope[k];
        } else {
            fr.fit_slope[k] = 0.0f;
            fr.fit_offset[k] = static_cast<float>(fr.search_start + fr.best_offset[k]);
        }
    }
    rep.print("Results of best fit straight lines through better points\n");
    rep.print("  sub-carrier    offset         slope\n");
    for (int k = 0; k < kNumSub; ++k)
        rep.print("     %1d   %12.7g      %12.7g\n", k, static_cast<double>(fr.fit_offset[k]),
                  static_cast<double>(fr.fit_slope[k]));

    fr.final_cpb = final_block_period(slopes, m, cpb);
    rep.print("Now using %12.7g clock periods per block\n", static_cast<double>(fr.final_cpb));

    // A line far from its sub-carrier's initial-search position takes the best sub-carrier's.
    for (int k = 0; k < kNumSub; ++k) {
        if (k == bs) continue;
        const double dev = static_cast<double>(fr.fit_offset[k]) - fr.search_start -
                           static_cast<double>(fr.best_offset[k]);
        if (dev > kOutlyingLimit || dev < -kOutlyingLimit)
            fr.fit_offset[k] =
                fr.fit_offset[bs] - static_cast<float>(soff[bs]) + static_cast<float>(soff[k]);
    }

    parallel_for(kNumSub, threads, [&](int k) {
        repair_unconfirmed(frame_pos[k].data(), frame_good[k].data(), n, fr.final_cpb,
                           fr.fit_offset[k]);
        remove_level(dif7n[k], frame_pos[k].data(), frame_good[k].data(), frame_bias[k].data(), n);
    });
}

} // namespace tolvane
