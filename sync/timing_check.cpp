// Consistency of the framing positions across the sub-carriers, and positions re-derived from
// the sub-carriers that confirmed a framing sequence (a slip of the recording's samples moves
// every sub-carrier alike, but the confirmation may catch it on some of them only).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "sync/sync.h"

namespace tolvane {

namespace {

// Time of a position on the common time base.
int64_t base_of(int32_t pos, int k) {
    return static_cast<int64_t>(pos) - soff[static_cast<size_t>(k)];
}

bool near(int64_t a, int64_t b) {
    return std::llabs(a - b) <= kTimingTolerance;
}

// The largest group of times within the tolerance of one of them (the earliest centre of the
// largest group): writes its centre (the group's median) and returns its size in sub-carriers.
int best_group(const std::vector<std::pair<int64_t, int>>& hits, int64_t* centre) {
    int best = 0;
    for (const auto& h : hits) {
        std::vector<int64_t> in;
        uint32_t subs = 0;
        for (const auto& g : hits)
            if (near(g.first, h.first)) {
                in.push_back(g.first);
                subs |= 1u << g.second;
            }
        const int n = __builtin_popcount(subs);
        if (n > best) {
            std::sort(in.begin(), in.end());
            best = n;
            *centre = in[(in.size() - 1) / 2];
        }
    }
    return best;
}

} // namespace

TimingCheck check_timing(const Tracks& tracks, const Framing& fr, int32_t nframe) {
    TimingCheck tc;
    const size_t n = static_cast<size_t>(nframe > 0 ? nframe : 0);
    for (int k = 0; k < kNumSub; ++k) {
        if (fr.pos[k].size() < n || fr.good[k].size() < n) return tc; // no framing to check
    }
    tc.pos = fr.pos;
    tc.inconsistent.assign(n, 0);
    tc.retimed.assign(n, 0);
    tc.support.assign(n, 0);
    tc.wide.assign(n, 0);
    tc.suspect.assign(n > 0 ? n - 1 : 0, 0);
    tc.doubt.assign(n, 0);
    tc.doubt_pos = fr.pos;

    struct Candidate {
        int64_t t = 0, shift = 0;
        int support = 0; // 0: no re-timing
        bool wide = false;
    };
    std::vector<Candidate> cand(n);
    for (size_t f = 0; f < n; ++f) {
        std::vector<std::pair<int64_t, int>> hits;
        for (int k = 0; k < kNumSub; ++k)
            if (fr.good[k][f] == 1) hits.emplace_back(base_of(fr.pos[k][f], k), k);
        int64_t t = 0;
        int support = 0;
        bool wide = false;
        if (!hits.empty()) {
            support = best_group(hits, &t);
            // Confirmations that disagree with no majority among them: suspect, no re-timing.
            if (2 * support <= static_cast<int>(hits.size()) && hits.size() > 1) continue;
        }
        if (support < kWideSupport) {
            // Confirmed nowhere, or on too few sub-carriers to believe (a chance match in the
            // data): look for the sequence over a wider window on every sub-carrier. A find on
            // more sub-carriers than confirmed it where it was is taken instead.
            std::vector<std::pair<int64_t, int>> found;
            for (int k = 0; k < kNumSub; ++k) {
                for (int s = -kWideSteps; s <= kWideSteps; ++s) {
                    if (s == 0) continue;
                    const int64_t at = static_cast<int64_t>(fr.pos[k][f]) + s * kConfirmLags;
                    if (at < 0 || at > tracks.dif7n[k].valid) continue;
                    int32_t p = static_cast<int32_t>(at);
                    if (confirm_frame(tracks.dif7n[k], &p, nullptr))
                        found.emplace_back(base_of(p, k), k);
                }
            }
            int64_t wt = 0;
            const int wsupport = found.empty() ? 0 : best_group(found, &wt);
            if (wsupport >= kWideSupport && wsupport > support) {
                t = wt;
                support = wsupport;
                wide = true;
            } else if (hits.empty()) {
                continue;
            }
        }
        std::vector<int64_t> bases;
        for (int k = 0; k < kNumSub; ++k) bases.push_back(base_of(fr.pos[k][f], k));
        std::sort(bases.begin(), bases.end());
        const int64_t shift = t - bases[(bases.size() - 1) / 2];
        // Only a shift of the sequence as a whole is re-timed (a sub-carrier off on its own
        // is left to the clock lines).
        if (std::llabs(shift) <= kTimingTolerance) continue;
        cand[f] = {t, shift, support, wide};
    }
    for (size_t f = 0; f < n; ++f) {
        const Candidate& c = cand[f];
        if (c.support == 0) continue;
        // Few confirmations are believed only when a neighbouring sequence moved alike (a slip
        // moves every later sequence): an isolated one is taken for noise.
        auto alike = [&](size_t g) {
            return g < n && cand[g].support > 0 && near(cand[g].shift, c.shift);
        };
        if (c.support < kWideSupport && !alike(f + 1) && !(f > 0 && alike(f - 1))) {
            // Not believed enough to re-time, but a slip at the sequence itself would look so:
            // the blocks beside it are checked at the place it was confirmed.
            tc.doubt[f] = kDoubtFew;
            for (int k = 0; k < kNumSub; ++k)
                tc.doubt_pos[k][f] = static_cast<int32_t>(c.t + soff[static_cast<size_t>(k)]);
            continue;
        }
        for (int k = 0; k < kNumSub; ++k)
            if (!near(base_of(fr.pos[k][f], k), c.t))
                tc.pos[k][f] = static_cast<int32_t>(c.t + soff[static_cast<size_t>(k)]);
        // Without the re-timing (--strict), the blocks beside it are checked at its new place.
        tc.doubt[f] = kDoubtMoved;
        for (int k = 0; k < kNumSub; ++k) tc.doubt_pos[k][f] = tc.pos[k][f];
        tc.inconsistent[f] = 1;
        tc.retimed[f] = 1;
        tc.support[f] = c.support;
        tc.wide[f] = c.wide ? 1 : 0;
    }
    for (size_t b = 0; b + 1 < n; ++b) {
        tc.suspect[b] = (tc.inconsistent[b] || tc.inconsistent[b + 1]) ? 1 : 0;
        tc.any_suspect = tc.any_suspect || tc.suspect[b];
    }
    return tc;
}

std::vector<uint8_t> moved_blocks(const std::array<std::vector<int32_t>, kNumSub>& pos,
                                  int32_t nframe, std::optional<int64_t> trailer_from_leader) {
    const size_t n = static_cast<size_t>(nframe > 0 ? nframe : 0);
    std::vector<uint8_t> moved(n > 0 ? n - 1 : 0, 0);
    for (int k = 0; k < kNumSub; ++k)
        if (pos[static_cast<size_t>(k)].size() < n) return moved;
    if (n < 3) return moved;
    std::vector<int64_t> t(n);
    for (size_t f = 0; f < n; ++f) {
        std::array<int64_t, kNumSub> b{};
        for (int k = 0; k < kNumSub; ++k)
            b[static_cast<size_t>(k)] = base_of(pos[static_cast<size_t>(k)][f], k);
        std::sort(b.begin(), b.end());
        t[f] = b[(kNumSub - 1) / 2];
    }
    std::vector<int64_t> gap(n - 1);
    for (size_t f = 0; f + 1 < n; ++f) gap[f] = t[f + 1] - t[f];
    std::vector<int64_t> sorted = gap;
    std::sort(sorted.begin(), sorted.end());
    const int64_t period = sorted[(sorted.size() - 1) / 2];
    int64_t first = -1, last = -1;
    bool up = false, down = false;
    auto take = [&](int64_t step, int64_t tolerance, size_t f) {
        if (std::llabs(step) <= tolerance) return;
        (step > 0 ? up : down) = true;
        if (first < 0) first = static_cast<int64_t>(f);
        last = static_cast<int64_t>(f);
    };
    for (size_t f = 0; f < gap.size(); ++f) take(gap[f] - period, kMoveStep, f);
    // The step to the trailer belongs to the last block: what moved there came back after it.
    if (trailer_from_leader)
        take(*trailer_from_leader - t[n - 1] - trailer_distance(period), kTrailerStep, n - 2);
    if (up && down)
        for (int64_t b = first; b <= last; ++b) moved[static_cast<size_t>(b)] = 1;
    return moved;
}

namespace {

// The median time (less soff) of sequence f over the sub-carriers.
int64_t median_time(const std::array<std::vector<int32_t>, kNumSub>& pos, size_t f) {
    std::array<int64_t, kNumSub> b{};
    for (int k = 0; k < kNumSub; ++k)
        b[static_cast<size_t>(k)] = base_of(pos[static_cast<size_t>(k)][f], k);
    std::sort(b.begin(), b.end());
    return b[(kNumSub - 1) / 2];
}

} // namespace

int64_t largest_slip(const TimingCheck& tc, const Framing& fr, int32_t nframe) {
    const size_t n = static_cast<size_t>(nframe > 0 ? nframe : 0);
    for (int k = 0; k < kNumSub; ++k) {
        const size_t i = static_cast<size_t>(k);
        if (tc.pos[i].size() < n || tc.doubt_pos[i].size() < n || fr.pos[i].size() < n) return 0;
    }
    if (tc.doubt.size() < n) return 0;
    int64_t largest = 0;
    std::vector<int64_t> t(n);
    for (size_t f = 0; f < n; ++f) {
        t[f] = median_time(tc.pos, f);
        const int64_t own = median_time(fr.pos, f);
        largest = std::max<int64_t>(largest, std::llabs(t[f] - own));
        if (tc.doubt[f] != 0)
            largest = std::max<int64_t>(largest, std::llabs(median_time(tc.doubt_pos, f) - own));
    }
    if (n >= 3) {
        std::vector<int64_t> gap(n - 1);
        for (size_t f = 0; f + 1 < n; ++f) gap[f] = t[f + 1] - t[f];
        std::vector<int64_t> sorted = gap;
        std::sort(sorted.begin(), sorted.end());
        const int64_t period = sorted[(sorted.size() - 1) / 2];
        for (int64_t g : gap) largest = std::max<int64_t>(largest, std::llabs(g - period));
    }
    return largest;
}

TrainStart check_train_start(const Tracks& tracks,
                             const std::array<std::vector<int32_t>, kNumSub>& pos, int32_t nframe,
                             float cpb) {
    TrainStart ts;
    if (nframe < 1) return ts;
    for (int k = 0; k < kNumSub; ++k)
        if (pos[static_cast<size_t>(k)].empty()) return ts;
    std::array<int64_t, kNumSub> b{};
    for (int k = 0; k < kNumSub; ++k)
        b[static_cast<size_t>(k)] = base_of(pos[static_cast<size_t>(k)][0], k);
    std::sort(b.begin(), b.end());
    ts.train = b[(kNumSub - 1) / 2];
    const int64_t reach = ts.train + static_cast<int64_t>(cpb / 2);
    std::vector<std::pair<int64_t, int>> hits;
    for (int k = 0; k < kNumSub; ++k) {
        const Track& t = tracks.dif7n[static_cast<size_t>(k)];
        const int64_t last = std::min<int64_t>(reach + soff[static_cast<size_t>(k)], t.valid);
        for (int64_t at = kConfirmReach; at <= last; at += kConfirmLags) {
            int32_t p = static_cast<int32_t>(at);
            if (confirm_frame(t, &p, nullptr)) hits.emplace_back(base_of(p, k), k);
        }
    }
    std::sort(hits.begin(), hits.end());
    for (const auto& h : hits) {
        uint32_t subs = 0;
        for (const auto& g : hits)
            if (near(g.first, h.first)) subs |= 1u << g.second;
        if (__builtin_popcount(subs) >= kWideSupport) {
            ts.found = true;
            ts.first = h.first;
            break;
        }
    }
    ts.misplaced =
        ts.train < 0 || (ts.found && std::llabs(ts.first - ts.train) > kTrainStartTolerance);
    return ts;
}

} // namespace tolvane
