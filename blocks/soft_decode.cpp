// Soft decisions for a block the plain decoding refused: each channel symbol read as the nearest
// channel word over all eight sub-carriers (each weighted by how noisy it is in this block), with
// its margin over the runner-up as its reliability, and read once more with the noise its
// neighbours show taken off; then the outer decoder tried with more and more of the least
// reliable symbols erased until a decoding is found that the outer code vouches for beyond the
// chance that one of the trials lands on another code word.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "blocks/blocks.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"

namespace tolvane {

namespace {

constexpr int kRows = 307;
constexpr int kDataRows = 261; // values a data symbol can take

// A sub-carrier's squared miss (in units of its noise variance) counts at most this much: a
// phase unwrapped the wrong way or a click makes one sub-carrier read far off, and the other
// seven should still decide.
constexpr double kMissCap = 25.0;
// Residuals (level units) enter the noise estimate up to this size, so that a symbol decided
// wrong does not swamp it.
constexpr double kResidualCap = 1.0;
// The noise variance of a sub-carrier is taken as at least this (level units squared).
constexpr double kMinVariance = 0.0025;
// A sub-carrier with this many times the median variance of the eight is left out.
constexpr double kLostVariance = 1.6;
// A decision's miss enters its neighbours' refined readings up to this size (level units).
constexpr double kMissLimit = 0.75;

inline double squared(double v) {
    return v * v;
}

// Weighted squared distance of cv from channel word `row`, each sub-carrier's term capped.
double weighted_miss(const float* cv, const std::array<double, kNumSub>& w, int row) {
    const float* v = channel_word(static_cast<uint32_t>(row));
    double s = 0.0;
    for (int k = 0; k < kNumSub; ++k) {
        const double x = cv[k];
        // A value that is no number at all says nothing about this symbol.
        if (!std::isfinite(x)) continue;
        s += std::min(w[static_cast<size_t>(k)] * squared(x - static_cast<double>(v[k])), kMissCap);
    }
    return s;
}

} // namespace

SoftSymbol soft_symbol(const float* cv, const std::array<double, kNumSub>& weight, int count) {
    SoftSymbol r;
    count = std::clamp(count, 1, kRows);
    double best = std::numeric_limits<double>::infinity();
    double second = best;
    int best_row = 0;
    for (int row = 0; row < count; ++row) {
        const double d = weighted_miss(cv, weight, row);
        if (d < best) {
            second = best;
            best = d;
            best_row = row;
        } else if (d < second) {
            second = d;
        }
    }
    r.value = static_cast<uint32_t>(best_row);
    r.margin = count > 1 ? second - best : 0.0;
    return r;
}

std::array<double, kNumSub> subcarrier_weights(const std::array<float, kNumSub>* vecs) {
    // The noise on each sub-carrier from the misses of the nearest words, found twice: first with
    // every sub-carrier alike, then with the weights of the first estimate (a sub-carrier read
    // at the wrong times makes many of the first decisions wrong, and so every miss larger).
    std::array<double, kNumSub> w;
    w.fill(1.0);
    for (int pass = 0; pass < 2; ++pass) {
        std::array<double, kNumSub> var{};
        std::array<int, kNumSub> n{};
        for (int j = 0; j < kCodeLen; ++j) {
            const float* cv = vecs[j].data();
            const float* v = channel_word(soft_symbol(cv, w, kRows).value);
            for (int k = 0; k < kNumSub; ++k) {
                const double x = cv[k];
                if (!std::isfinite(x)) continue;
                const double e = std::min(std::fabs(x - static_cast<double>(v[k])), kResidualCap);
                var[static_cast<size_t>(k)] += e * e;
                n[static_cast<size_t>(k)] += 1;
            }
        }
        for (int k = 0; k < kNumSub; ++k) {
            const size_t kk = static_cast<size_t>(k);
            var[kk] = std::max(n[kk] > 0 ? var[kk] / n[kk] : 1.0, kMinVariance);
        }
        // A sub-carrier far noisier than the others (read at the wrong times, or all but lost)
        // says next to nothing, and its misses would only blur the others' margins: left out.
        std::array<double, kNumSub> sorted = var;
        std::sort(sorted.begin(), sorted.end());
        const double typical = 0.5 * (sorted[kNumSub / 2 - 1] + sorted[kNumSub / 2]);
        for (int k = 0; k < kNumSub; ++k) {
            const size_t kk = static_cast<size_t>(k);
            w[kk] = var[kk] > kLostVariance * typical ? 0.0 : 1.0 / var[kk];
        }
    }
    return w;
}

bool soft_vouches(int spare, int changes, int unerased, double margin) {
    if (spare - 2 * changes <= 0) return false;
    // 307^spare / (C(unerased, changes) 306^changes): the chance that a word unrelated to any
    // code word decodes within `changes` outside the erasures is its inverse.
    double odds = 1.0;
    for (int i = 0; i < changes; ++i)
        odds = odds * 307.0 / 306.0 / (static_cast<double>(unerased - i) / (i + 1));
    for (int i = changes; i < spare && odds < margin; ++i) odds *= 307.0;
    return odds >= margin;
}

void refine_from_neighbours(const std::array<float, kNumSub>* vecs,
                            const std::array<uint32_t, kCodeLen>& word,
                            std::array<float, kNumSub>* refined) {
    // The misses of the decisions, each limited: where a decision is wrong, its miss is large
    // and says little of the noise.
    std::vector<std::array<double, kNumSub>> miss(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* v = channel_word(word[static_cast<size_t>(kCodeLen - 1 - j)]);
        for (int k = 0; k < kNumSub; ++k) {
            const double e = static_cast<double>(vecs[j][static_cast<size_t>(k)]) -
                             static_cast<double>(v ? v[k] : 0.0f);
            miss[static_cast<size_t>(j)][static_cast<size_t>(k)] =
                std::isfinite(e) ? std::clamp(e, -kMissLimit, kMissLimit) : 0.0;
        }
    }
    for (int j = 0; j < kCodeLen; ++j) {
        const size_t jj = static_cast<size_t>(j);
        for (int k = 0; k < kNumSub; ++k) {
            const size_t kk = static_cast<size_t>(k);
            double d = 0.0;
            if (j > 0) d += miss[jj - 1][kk];
            if (j + 1 < kCodeLen) d += miss[jj + 1][kk];
            refined[jj][kk] = static_cast<float>(static_cast<double>(vecs[jj][kk]) + 0.5 * d);
        }
    }
}

bool soft_decode_block(const std::array<float, kNumSub>* vecs, const ModeDecision& mode,
                       BlockOutcome& out) {
    const int32_t k1 = mode.k1;
    const int ndata = std::clamp(kCodeLen - mode.iidx_mn1, 0, kCodeLen);
    const int32_t lim = k1 - err_margin[static_cast<size_t>(std::clamp(mode.mode, 0, 3))];
    if (lim < 0) return false;

    // Soft decisions, then once more from the readings refined with their neighbours' misses.
    std::array<uint32_t, kCodeLen> soft{};
    std::array<double, kCodeLen> margin{};
    auto decide = [&](const std::array<float, kNumSub>* v) {
        const std::array<double, kNumSub> w = subcarrier_weights(v);
        for (int j = 0; j < kCodeLen; ++j) {
            const SoftSymbol s = soft_symbol(v[j].data(), w, j < ndata ? kDataRows : kRows);
            const size_t p = static_cast<size_t>(kCodeLen - 1 - j);
            soft[p] = s.value;
            margin[p] = s.margin;
        }
    };
    decide(vecs);
    std::vector<std::array<float, kNumSub>> refined(kCodeLen);
    refine_from_neighbours(vecs, soft, refined.data());
    decide(refined.data());
    // Code word positions, least reliable first (ties: the lower position first).
    std::array<uint32_t, kCodeLen> order{};
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return margin[a] < margin[b]; });

    // Erasure counts tried: 0, then in equal steps up to lim, at most kSoftTrials of them.
    const int step = std::max(2, (lim + kSoftTrials - 2) / (kSoftTrials - 1));
    int trials = 0;
    for (int s = 0; s <= lim; s = (s < lim && s + step > lim) ? lim : s + step) ++trials;
    // Every trial is a chance to land on another code word: the bound grows with their number.
    const double bound = kSoftOdds * trials;

    for (int s = 0; s <= lim; s = (s < lim && s + step > lim) ? lim : s + step) {
        std::array<uint32_t, kCodeLen> cw = soft;
        const int oc = decode_outer(cw.data(), s, order.data(), mode.t1);
        if (oc >= 0 && s <= k1 && oc <= s + (k1 - s) / 2) {
            std::array<bool, kCodeLen> erased{};
            for (int i = 0; i < s; ++i) erased[order[static_cast<size_t>(i)]] = true;
            int changes = 0;
            for (size_t p = 0; p < cw.size(); ++p)
                if (!erased[p] && cw[p] != soft[p]) ++changes;
            if (soft_vouches(k1 - s, changes, kCodeLen - s, bound)) {
                std::copy(order.begin(), order.begin() + s, out.elist.begin());
                out.n = s;
                out.oc = oc;
                out.accepted = true;
                out.soft_erasures = s;
                out.soft_changes = changes;
                out.decided = soft;
                out.word = cw;
                for (int i = 0; i < out.ndata; ++i)
                    out.corrected[static_cast<size_t>(i)] =
                        static_cast<uint16_t>(cw[kCodeLen - 1 - i]);
                return true;
            }
        }
        if (s == lim) break;
    }
    return false;
}

} // namespace tolvane
