// Framing-sequence search: initial search over all sub-carriers, anchor, block-period refinement
// and confirmation on the best sub-carrier.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "parallel/parallel_for.h"
#include "parallel/vec8.h"
#include "sync/sync.h"
#include "sync/sync_internal.h"
#include "sync/vector_clones.h"

namespace tolvane {

namespace {

// Candidates scored together by the initial search: 5400 = 15 blocks of 360.
constexpr int kBlock = 360;
static_assert(kSearchCandidates % kBlock == 0 && kBlock % 8 == 0);

// Sum over i of (d[j + i] - framing_template[i])^2 for j = 0..n-1 into acc, each in template order,
// in the precision of T (double: exactly as frame_misfit forms it). The loop over candidates is the
// inner one so it vectorises without changing any candidate's order of summation; the candidates
// go five vectors at a time, whose sums stay in registers over the whole template (enough
// independent sums to keep the adders busy).
template <class T, int N> [[gnu::always_inline]] inline void misfit_sums(const T* d, T* acc) {
    typedef T vec __attribute__((vector_size(64)));
    constexpr int kLanes = 64 / sizeof(T);
    constexpr int kVecs = 5;
    static_assert(N % (kLanes * kVecs) == 0);
    for (int j0 = 0; j0 < N; j0 += kLanes * kVecs) {
        vec a[kVecs] = {};
        const T* dj = d + j0;
        for (int i = 0; i < kFrameLen; ++i) {
            const T ti = framing_template[i];
            const T* di = dj + i;
#pragma GCC unroll 5
            for (int g = 0; g < kVecs; ++g) {
                vec x;
                std::memcpy(&x, di + kLanes * g, sizeof x);
                const vec e = x - ti;
                a[g] += e * e;
            }
        }
        for (int g = 0; g < kVecs; ++g) std::memcpy(acc + j0 + kLanes * g, &a[g], sizeof a[g]);
    }
}

// The exact misfit sums of kBlock candidates, the window converted to double once.
TOLVANE_SYNC_CLONES void misfit_block(const float* d, double* acc) {
    constexpr int kLen = kBlock + kFrameLen - 1;
    double dd[kLen];
    widen(d, dd, kLen);
    misfit_sums<double, kBlock>(dd, acc);
}

int32_t to_i32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace

float frame_misfit(const Track& t, int64_t p) {
    float scratch[kFrameLen];
    const float* d = t.window(p, kFrameLen, scratch);
    double acc = 0.0;
    for (int i = 0; i < kFrameLen; ++i) {
        const double e = static_cast<double>(d[i]) - static_cast<double>(framing_template[i]);
        acc += e * e;
    }
    return static_cast<float>(acc / kFrameLen);
}

double spread_product(const float* mse, int n) {
    if (n < 2) return 0.0;
    int w = 0;
    double sum = 0.0;
    for (int f = 0; f < n; ++f) {
        if (mse[f] > mse[w]) w = f;
        sum += static_cast<double>(mse[f]);
    }
    double mean, var = 0.0;
    if (n > 2) {
        mean = (sum - static_cast<double>(mse[w])) / (n - 1);
        for (int f = 0; f < n; ++f) {
            if (f == w) continue;
            const double e = static_cast<double>(mse[f]) - mean;
            var += e * e;
        }
        var /= (n - 2);
    } else {
        mean = sum / n;
        for (int f = 0; f < n; ++f) {
            const double e = static_cast<double>(mse[f]) - mean;
            var += e * e;
        }
        var /= (n - 1);
    }
    return mean * std::sqrt(var);
}

namespace {

// spread_product of eight candidates side by side: column t of `mis` (rows `stride` apart, n of
// them) is candidate t's sequence of misfits. Each lane takes the same steps in the same order as
// spread_product, so every result is the same to the bit; the worst sequence a lane skips adds
// nothing to its sum of squares (+0 leaves a non-negative sum unchanged).
TOLVANE_SYNC_CLONES void spread_products8(const float* mis, size_t stride, int n, double* out) {
    constexpr int kL = 8;
    if (n < 2) {
        for (int t = 0; t < kL; ++t) out[t] = 0.0;
        return;
    }
    int w[kL] = {};
    float mw[kL];
    double sum[kL] = {};
    for (int t = 0; t < kL; ++t) mw[t] = mis[t];
    for (int f = 0; f < n; ++f) {
        const float* row = mis + static_cast<size_t>(f) * stride;
        for (int t = 0; t < kL; ++t) {
            const bool gt = row[t] > mw[t];
            mw[t] = gt ? row[t] : mw[t];
            w[t] = gt ? f : w[t];
            sum[t] += static_cast<double>(row[t]);
        }
    }
    double mean[kL], var[kL] = {};
    if (n > 2) {
        for (int t = 0; t < kL; ++t) mean[t] = (sum[t] - static_cast<double>(mw[t])) / (n - 1);
        for (int f = 0; f < n; ++f) {
            const float* row = mis + static_cast<size_t>(f) * stride;
            for (int t = 0; t < kL; ++t) {
                const double e = static_cast<double>(row[t]) - mean[t];
                var[t] += f == w[t] ? 0.0 : e * e;
            }
        }
        for (int t = 0; t < kL; ++t) var[t] /= (n - 2);
    } else {
        for (int t = 0; t < kL; ++t) mean[t] = sum[t] / n;
        for (int f = 0; f < n; ++f) {
            const float* row = mis + static_cast<size_t>(f) * stride;
            for (int t = 0; t < kL; ++t) {
                const double e = static_cast<double>(row[t]) - mean[t];
                var[t] += e * e;
            }
        }
        for (int t = 0; t < kL; ++t) var[t] /= (n - 1);
    }
    for (int t = 0; t < kL; ++t) out[t] = mean[t] * std::sqrt(var[t]);
}

} // namespace

double train_product(const Track& t, const int64_t* pos, int n, float* mse) {
    for (int f = 0; f < n; ++f) mse[f] = frame_misfit(t, pos[f]);
    return spread_product(mse, n);
}

int32_t search_start_index(int32_t d, int32_t nframe, float cpb) {
    const double span = static_cast<double>(nframe - 1) * static_cast<double>(cpb);
    const int64_t s =
        (static_cast<int64_t>(d) - 1647) - static_cast<int64_t>(std::trunc(span)) - 5669;
    return s > 0 ? to_i32(s) : 0;
}

namespace {

// The exact scoring of the candidates of blocks [sb0, sb1) (kBlock each): every candidate's
// misfits formed as frame_misfit forms them and its product as spread_product does. Keeps in
// *best_prod, *best_off the smallest product and the first candidate reaching it, scanning in
// candidate order after the candidates already seen (`have`).
void score_blocks_exactly(const Track& t, const std::vector<int64_t>& off, int32_t nframe, int sb0,
                          int sb1, bool& have, double* best_prod, int32_t* best_off) {
    const size_t nf = off.size();
    // Misfits of every sequence for one block of candidates, sequence-major.
    std::vector<float> mis(nf * kBlock);
    std::vector<float> scratch(kBlock + kFrameLen - 1);
    double acc[kBlock];
    for (int sb = sb0 * kBlock; sb < sb1 * kBlock; sb += kBlock) {
        for (size_t f = 0; f < nf; ++f) {
            const float* d = t.window(off[f] + sb, kBlock + kFrameLen - 1, scratch.data());
            misfit_block(d, acc);
            float* row = mis.data() + f * kBlock;
            for (int j = 0; j < kBlock; ++j) row[j] = static_cast<float>(acc[j] / kFrameLen);
        }
        for (int j0 = 0; j0 < kBlock; j0 += 8) {
            double p8[8];
            spread_products8(mis.data() + j0, kBlock, nframe, p8);
            for (int k = 0; k < 8; ++k) {
                if (!have || p8[k] < *best_prod) {
                    have = true;
                    *best_prod = p8[k];
                    *best_off = sb + j0 + k;
                }
            }
        }
    }
}

// The prefilter scores candidates in single precision, 16 to a vector, kPreBlock at a time: about
// twice as fast as the exact scoring, and within a known bound of it, so that only the candidates
// whose bounds reach the smallest one need the exact scoring.
constexpr int kPreBlock = 480;
constexpr int kPreBlocks = (kSearchCandidates + kPreBlock - 1) / kPreBlock;

// The same sums of kPreBlock candidates in single precision.
TOLVANE_SYNC_CLONES void misfit_block_single(const float* d, float* acc) {
    misfit_sums<float, kPreBlock>(d, acc);
}

// Bound on the single-precision sum's error relative to the sum: each of the 271 nonnegative
// terms carries at most three roundings and the sum 270 more, 273 units of 2^-24 in all (1.63e-5);
// the exact misfit's own roundings (double, then float) add less than 1e-7. Taken with a margin.
constexpr double kPreRel = 0x1p-15;
// And an absolute one for the terms that underflow.
constexpr double kPreAbs = 0x1p-130;
// Allowance for the roundings of the double arithmetic, in the bounds below and in the exact
// products they bound (far above them, with a wide margin), relative to the quantities involved.
constexpr double kRound = 1e-12;

// Lower and upper bounds of the exact products of eight candidates from their single-precision
// sums: column k of `pre` (rows `stride` apart, n >= 3 of them) holds candidate k's sum for each
// sequence. Each exact misfit lies within e = kPreRel m + kPreAbs of m = sum / 271. When the worst
// misfit is known (its lower bound above every other's upper bound), the mean of the others is
// within the mean of their e, and their deviation within |e| / sqrt(n - 2): removing the mean is
// a projection, which lengthens no vector. Otherwise the bounds are 0 and infinity, and the
// candidate is left to the exact scoring.
TOLVANE_SYNC_CLONES void product_bounds8(const float* pre, size_t stride, int n, double* plo,
                                         double* phi) {
    constexpr int kL = 8;
    constexpr double kInv = 1.0 / kFrameLen;
    double sum[kL] = {}, sumsq[kL] = {}, m1[kL], m2[kL];
    int w[kL] = {};
    for (int k = 0; k < kL; ++k) {
        m1[k] = -1.0;
        m2[k] = -1.0;
    }
    for (int f = 0; f < n; ++f) {
        const float* row = pre + static_cast<size_t>(f) * stride;
        for (int k = 0; k < kL; ++k) {
            const double m = static_cast<double>(row[k]) * kInv;
            sum[k] += m;
            sumsq[k] += m * m;
            const bool gt1 = m > m1[k];
            const bool gt2 = m > m2[k];
            m2[k] = gt1 ? m1[k] : (gt2 ? m : m2[k]);
            m1[k] = gt1 ? m : m1[k];
            w[k] = gt1 ? f : w[k];
        }
    }
    double mean[kL], var[kL] = {};
    for (int k = 0; k < kL; ++k) mean[k] = (sum[k] - m1[k]) / (n - 1);
    for (int f = 0; f < n; ++f) {
        const float* row = pre + static_cast<size_t>(f) * stride;
        for (int k = 0; k < kL; ++k) {
            const double e = static_cast<double>(row[k]) * kInv - mean[k];
            var[k] += f == w[k] ? 0.0 : e * e;
        }
    }
    for (int k = 0; k < kL; ++k) {
        const bool known = m1[k] * (1.0 - kPreRel) - kPreAbs > m2[k] * (1.0 + kPreRel) + kPreAbs;
        const double sd = std::sqrt(var[k] / (n - 2));
        const double scale = sum[k] / (n - 1) + std::sqrt(sumsq[k] / (n - 2));
        const double em = kPreRel * mean[k] + kPreAbs + kRound * scale;
        const double es =
            (kPreRel * std::sqrt(sumsq[k]) + std::sqrt(static_cast<double>(n)) * kPreAbs) /
                std::sqrt(static_cast<double>(n - 2)) +
            kRound * scale;
        const double mlo = mean[k] - em, slo = sd - es;
        const double lo = (mlo > 0.0 ? mlo : 0.0) * (slo > 0.0 ? slo : 0.0) * (1.0 - kRound);
        const double hi = (mean[k] + em) * (sd + es) * (1.0 + kRound);
        plo[k] = known ? lo : 0.0;
        phi[k] = known ? hi : std::numeric_limits<double>::infinity();
    }
}

// Candidates the prefilter leaves to be scored exactly one by one; beyond this many, the blocks
// that hold them are scored exactly as blocks.
constexpr size_t kFewCandidates = 32;

} // namespace

void initial_search(const Track& t, int32_t start, int32_t nframe, float cpb, double* best_prod,
                    int32_t* best_off) {
    *best_prod = 0.0;
    *best_off = 0;
    if (nframe <= 0) return;
    const size_t nf = static_cast<size_t>(nframe);
    std::vector<int64_t> off(nf);
    for (size_t f = 0; f < nf; ++f)
        off[f] = static_cast<int64_t>(std::floor(static_cast<double>(f) * cpb)) + start;
    bool have = false;
    if (nframe < 3) {
        // Too few sequences for the prefilter's bounds (and cheap to score exactly).
        score_blocks_exactly(t, off, nframe, 0, kSearchCandidates / kBlock, have, best_prod,
                             best_off);
        return;
    }
    // Bounds of every candidate's product from the single-precision sums.
    std::vector<double> plo(static_cast<size_t>(kPreBlocks) * kPreBlock);
    std::vector<double> phi(plo.size());
    std::vector<float> pre(nf * kPreBlock);
    std::vector<float> scratch(kPreBlock + kFrameLen - 1);
    for (int b = 0; b < kPreBlocks; ++b) {
        const int sb = b * kPreBlock;
        for (size_t f = 0; f < nf; ++f) {
            const float* d = t.window(off[f] + sb, kPreBlock + kFrameLen - 1, scratch.data());
            float* row = pre.data() + f * kPreBlock;
            misfit_block_single(d, row);
            bool finite = true;
            for (int j = 0; j < kPreBlock; ++j) finite &= std::isfinite(row[j]);
            if (!finite) {
                // Values too large for single precision (or not numbers): the bounds do not hold,
                // and the whole search is scored exactly.
                score_blocks_exactly(t, off, nframe, 0, kSearchCandidates / kBlock, have, best_prod,
                                     best_off);
                return;
            }
        }
        for (int j0 = 0; j0 < kPreBlock; j0 += 8)
            product_bounds8(pre.data() + j0, kPreBlock, nframe, plo.data() + sb + j0,
                            phi.data() + sb + j0);
    }
    // Every candidate whose lower bound reaches the smallest upper bound may be the first with the
    // smallest product; no other can be.
    double h = phi[0];
    for (int j = 1; j < kSearchCandidates; ++j)
        h = phi[static_cast<size_t>(j)] < h ? phi[static_cast<size_t>(j)] : h;
    std::vector<int32_t> maybe;
    for (int j = 0; j < kSearchCandidates; ++j)
        if (plo[static_cast<size_t>(j)] <= h) maybe.push_back(j);
    if (maybe.size() <= kFewCandidates) {
        std::vector<int64_t> pos(nf);
        std::vector<float> mse(nf);
        for (int32_t j : maybe) {
            for (size_t f = 0; f < nf; ++f) pos[f] = off[f] + j;
            const double p = train_product(t, pos.data(), nframe, mse.data());
            if (!have || p < *best_prod) {
                have = true;
                *best_prod = p;
                *best_off = j;
            }
        }
        return;
    }
    // Many candidates close together (a track with little to tell them apart): their blocks,
    // scored exactly in candidate order. Candidates outside the set cannot win, so scoring them
    // too changes nothing.
    for (size_t i = 0; i < maybe.size();) {
        const int b = maybe[i] / kBlock;
        score_blocks_exactly(t, off, nframe, b, b + 1, have, best_prod, best_off);
        while (i < maybe.size() && maybe[i] / kBlock == b) ++i;
    }
}

int32_t pick_best_subcarrier(const double* prod) {
    int32_t best = 1;
    for (int32_t k = 2; k < kNumSub; ++k)
        if (prod[k] < prod[best]) best = k;
    return best;
}

int32_t smallest_misfit(const float* mse, int n) {
    int32_t best = 0;
    for (int f = 1; f < n; ++f)
        if (mse[f] < mse[best]) best = f;
    return best;
}

int32_t refine_period(const Track& t, int32_t anchor_pos, int32_t anchor, int32_t nframe, float cpb,
                      float* mse, double* best_prod) {
    std::vector<int64_t> pos(static_cast<size_t>(nframe > 0 ? nframe : 0));
    int32_t best_delta = -kPeriodReach;
    for (int32_t delta = -kPeriodReach; delta <= kPeriodReach; ++delta) {
        const double period = static_cast<double>(cpb) + delta;
        for (int32_t f = 0; f < nframe; ++f)
            pos[static_cast<size_t>(f)] =
                anchor_pos + static_cast<int64_t>(std::floor((f - anchor) * period + 0.5));
        const double p = train_product(t, pos.data(), nframe, mse);
        if (delta == -kPeriodReach || p < *best_prod) {
            *best_prod = p;
            best_delta = delta;
        }
    }
    return best_delta;
}

bool confirm_frame(const Track& t, int32_t* pos, float* bias) {
    float scratch[kConfirmSpan];
    const int64_t from = static_cast<int64_t>(*pos) - kConfirmReach;
    const float* x = t.window(from, kConfirmSpan, scratch);
    int lag = 0;
    float mean = 0.0f, dev = 0.0f;
    const float c =
        confirm_correlation(framing_template, x, kFrameLen, kConfirmLags, &lag, &mean, &dev);
    const double dv = dev;
    if (!(static_cast<double>(c) > 0.96 && dv >= 0.97 && dv <= 1.51)) return false;
    *pos = to_i32(static_cast<int64_t>(*pos) + (lag - kConfirmReach));
    if (bias) {
        // The window at the new position is x[lag .. lag + 270].
        double s = 0.0;
        for (int i = 0; i < kFrameLen; ++i) s += static_cast<double>(x[lag + i]);
        *bias = static_cast<float>(s / kFrameLen - kFrameMean);
    }
    return true;
}

namespace {

// The anchor of the train that starts at `first` on track t (its best-fitting sequence), the
// train's positions laid with period cpb from sequence 0 into pos, and the block-period
// refinement around the anchor. Returns the correction; its product goes to *product.
int32_t anchor_and_refine(const Track& t, int64_t first, int32_t nframe, float cpb, float* mse,
                          int32_t* pos, int32_t* anchor, double* product) {
    for (int32_t f = 0; f < nframe; ++f)
        mse[f] =
            frame_misfit(t, static_cast<int64_t>(std::floor(f * static_cast<double>(cpb))) + first);
    *anchor = smallest_misfit(mse, nframe);
    for (int32_t f = 0; f < nframe; ++f)
        pos[f] =
            to_i32(first + static_cast<int64_t>(std::floor(f * static_cast<double>(cpb) + 0.5)));
    return refine_period(t, pos[*anchor], *anchor, nframe, cpb, mse, product);
}

} // namespace

void frame_search(const Tracks& tracks, int32_t d, int32_t nframe, float cpb, int threads,
                  Reporter& rep, Framing& fr, const KnownInitialSearch* known,
                  const std::atomic<bool>* cancel) {
    rep.print("Expecting to find %3d framing sequences\n", nframe);
    fr.search_start = search_start_index(d, nframe, cpb);
    rep.print(" Starting search at index %6d\n", fr.search_start);
    fr.allocate(nframe);
    std::vector<float> mse_buf(static_cast<size_t>(nframe > 0 ? nframe : 0));
    float* mse = mse_buf.data();

    auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    parallel_for(kNumSub, threads, [&](int k) {
        const auto kk = static_cast<size_t>(k);
        if (cancelled()) return;
        if (known && known->have[kk]) {
            fr.best_product[kk] = known->product[kk];
            fr.best_offset[kk] = known->offset[kk];
            return;
        }
        initial_search(tracks.dif7n[kk], fr.search_start, nframe, cpb, &fr.best_product[kk],
                       &fr.best_offset[kk]);
    });
    if (cancelled()) return;
    rep.print("Results of initial search for framing sequences\n");
    rep.print("  sub-carrier  offset   min product\n");
    for (int k = 0; k < kNumSub; ++k)
        rep.print("     %1d      %6d      %10.5g\n", k, fr.best_offset[k], fr.best_product[k]);

    fr.best_subcarrier = pick_best_subcarrier(fr.best_product.data());
    const int bs = fr.best_subcarrier;
    const Track& track = tracks.dif7n[bs];
    std::vector<int32_t>& pos = fr.pos[bs];
    fr.clock_adjust =
        anchor_and_refine(track, static_cast<int64_t>(fr.search_start) + fr.best_offset[bs], nframe,
                          cpb, mse, pos.data(), &fr.anchor_frame, &fr.best_product[bs]);
    fr.refined_cpb = cpb + static_cast<float>(fr.clock_adjust);
    rep.print("Best min product found is: %10.5g, using an offset of %3d\n", fr.best_product[bs],
              fr.clock_adjust);
    rep.print("Now using %10.3f clock periods per block\n", static_cast<double>(fr.refined_cpb));

    // Confirmation of the positions laid with period cpb from sequence 0.
    for (int32_t f = 0; f < nframe; ++f)
        fr.good[bs][f] = confirm_frame(track, &pos[f], nullptr) ? 1 : 0;
}

int32_t own_clock_adjust(const Tracks& tracks, int k, int32_t d, int32_t nframe, float cpb,
                         KnownInitialSearch& known) {
    if (k < 0 || k >= kNumSub || nframe <= 0) return 0;
    const auto kk = static_cast<size_t>(k);
    const int32_t start = search_start_index(d, nframe, cpb);
    const Track& t = tracks.dif7n[kk];
    initial_search(t, start, nframe, cpb, &known.product[kk], &known.offset[kk]);
    known.have[kk] = true;
    const auto n = static_cast<size_t>(nframe);
    std::vector<float> mse(n);
    std::vector<int32_t> pos(n);
    int32_t anchor = 0;
    double product = 0.0;
    return anchor_and_refine(t, static_cast<int64_t>(start) + known.offset[kk], nframe, cpb,
                             mse.data(), pos.data(), &anchor, &product);
}

} // namespace tolvane
