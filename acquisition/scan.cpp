// Scan of the whole recording for tone bursts, and their pairing into transmissions.
#include "acquisition/scan.h"

#include <algorithm>
#include <memory>

#include "acquisition/lead_trail.h"
#include "design/design.h"

namespace tolvane {
namespace {

// A leader is 4846 samples long, a trailer 2048: the 1024-point correlation detects a leader at
// about seven steps of 750 samples, a trailer at up to four.
constexpr int32_t kLeaderMinSteps = 6;

struct ScanBuffers {
    SpectrumWork spectrum;
    float row[kFftNW];
};

} // namespace

std::vector<Burst> find_bursts(const Recording& rec, const SpectralTables& tables,
                               const std::atomic<bool>* cancel, bool split_merged) {
    std::vector<Burst> out;
    const auto w = std::make_unique<ScanBuffers>();
    const int64_t n = rec.nsamp();
    bool in_burst = false;
    Burst b;
    auto close = [&] {
        const int32_t steps = (b.last - b.first) / sstepW + 1;
        if (steps >= kLeaderMinSteps) {
            // The leader's fine fit at each step of the burst: the best one counts.
            float best = -1.0f;
            for (int32_t s = b.first; s <= b.last; s += sstepW) {
                lt_fit fit;
                if (!leader_test_at(rec, tables, w->spectrum, s, fit) || fit.r53 <= best) continue;
                best = fit.r53;
                b.leader = true;
                b.foffset = std::clamp(fit.foffset, -400.0f, 400.0f);
                b.fit_pos = fit.samp_idx;
            }
        }
        if (split_merged && b.leader && b.fit_pos - b.first > kMergedReach) {
            // Two bursts read as one: the part before the leader is a burst of its own (its
            // steps end where the leader's silence begins), and the leader begins there.
            const int32_t split = b.fit_pos - static_cast<int32_t>(kSplitBeforeFit);
            out.push_back(Burst{b.first, split - kFftNW, false, 0.0f, 0});
            b.first = split;
        }
        out.push_back(b);
        in_burst = false;
    };
    for (int64_t s = 0, step = 0; s + kFftNW <= n; s += sstepW, ++step) {
        if (step % 64 == 0 && cancel && cancel->load(std::memory_order_relaxed)) return out;
        const int32_t sidx = static_cast<int32_t>(s);
        float xc = 0.0f;
        int32_t shift = 0;
        if (burst_correlation_at(rec, tables, w->spectrum, sidx, w->row, xc, shift)) {
            if (!in_burst) b = Burst{sidx, sidx, false, 0.0f, 0};
            b.last = sidx;
            in_burst = true;
        } else if (in_burst) {
            close();
        }
    }
    if (in_burst) close();
    return out;
}

std::vector<Section> find_transmissions(const Recording& rec, const SpectralTables& tables,
                                        const std::atomic<bool>* cancel, bool split_merged) {
    const std::vector<Burst> bursts = find_bursts(rec, tables, cancel, split_merged);
    std::vector<Section> out;
    if (cancel && cancel->load()) return out;
    const auto w = std::make_unique<SpectrumWork>();
    const size_t nb = bursts.size();
    for (size_t i = 0; i < nb; ++i) {
        const Burst& lead = bursts[i];
        if (!lead.leader) continue;
        // The trailer is the last burst that passes the trailer test before the next leader
        // (or the longest distance): data can pass the burst tests at a single step now and
        // then, the trailer comes after all of it. A burst detected at two steps or more (as a
        // trailer is, unless the noise hides it) is preferred to a single step.
        size_t t = nb, t_single = nb;
        for (size_t j = i + 1; j < nb; ++j) {
            const int64_t d = static_cast<int64_t>(bursts[j].first) - lead.fit_pos;
            if (bursts[j].leader && d >= kMinPairDistance) break; // the next transmission
            if (d < kMinPairDistance) continue;
            if (d > kMaxPairDistance) break;
            bool ok = false;
            for (int32_t s = bursts[j].first; s <= bursts[j].last && !ok; s += sstepW) {
                lt_fit fit;
                ok = trailer_test_at(rec, tables, *w, s, lead.foffset, fit);
            }
            if (!ok) continue;
            if (bursts[j].last > bursts[j].first)
                t = j;
            else
                t_single = j;
        }
        if (t == nb) t = t_single;
        Section sec;
        sec.leader = lead.fit_pos;
        // Never over a neighbouring burst: the one before the leader, the one after the trailer.
        int64_t first = std::max<int64_t>(0, lead.first - kSectionMarginBefore);
        if (i > 0) first = std::max<int64_t>(first, bursts[i - 1].last + kFftNW);
        if (t == nb) {
            sec.first = first;
            out.push_back(sec);
            continue;
        }
        const Burst& trail = bursts[t];
        sec.trailer = trail.last;
        int64_t end = std::min<int64_t>(rec.nsamp(), trail.last + kSectionMarginAfter);
        if (t + 1 < nb) end = std::min<int64_t>(end, bursts[t + 1].first);
        sec.first = first;
        sec.count = end - first;
        out.push_back(sec);
        i = t; // the bursts between leader and trailer are the transmission's own
    }
    return out;
}

} // namespace tolvane
