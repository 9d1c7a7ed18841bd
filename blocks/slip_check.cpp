// The signature of a slip inside a block: corrections that the decoded word itself explains when
// shifted by a whole number of channel positions.
#include <algorithm>

#include "blocks/blocks.h"

namespace tolvane {

namespace {

// Whether the first n of v hold at least kSlipValues distinct values.
bool varied(const std::array<uint32_t, kCodeLen>& v, int n) {
    int count = 0;
    for (int i = 0; i < n && count < kSlipValues; ++i) {
        bool seen = false;
        for (int k = 0; k < i && !seen; ++k)
            seen = v[static_cast<size_t>(k)] == v[static_cast<size_t>(i)];
        if (!seen) ++count;
    }
    return count >= kSlipValues;
}

} // namespace

SlipSignature slip_signature(const std::array<uint32_t, kCodeLen>& decided,
                             const std::array<uint32_t, kCodeLen>& word) {
    auto d = [&](int j) { return decided[static_cast<size_t>(kCodeLen - 1 - j)]; };
    auto c = [&](int j) { return word[static_cast<size_t>(kCodeLen - 1 - j)]; };
    SlipSignature best;
    std::array<uint32_t, kCodeLen> values{}; // received values of the stretch's corrections
    for (int s = -kSlipMaxShift; s <= kSlipMaxShift; ++s) {
        if (s == 0) continue;
        int run = 0, first = -1, noise = 0;
        for (int j = 0; j < kCodeLen; ++j) {
            const int at = j + s;
            bool brk = at < 0 || at >= kCodeLen;
            if (!brk) {
                const uint32_t cj = c(j), cs = c(at), dj = d(j);
                if (cj == cs) continue; // the shift cannot tell here
                if (dj == cs) {         // received as the shifted neighbour: explained
                    if (run == 0) first = j;
                    values[static_cast<size_t>(run++)] = dj;
                    noise = 0;
                    if (run > best.run && varied(values, run)) best = {run, s, first};
                    continue;
                }
                brk = dj == cj || ++noise > kSlipNoiseGap; // read right, or too much noise
            }
            if (brk) {
                run = 0;
                first = -1;
                noise = 0;
            }
        }
    }
    return best;
}

int foreign_run(const BlockOutcome& out) {
    std::array<uint32_t, kCodeLen> values{};
    int best = 0, run = 0, doubtful = 0;
    for (int j = 0; j < kCodeLen; ++j) {
        const size_t p = static_cast<size_t>(kCodeLen - 1 - j);
        if (out.decided[p] == out.word[p] || (!out.tally.clean[p] && ++doubtful > kSlipNoiseGap)) {
            run = 0;
            doubtful = 0;
            continue;
        }
        if (!out.tally.clean[p]) continue;
        doubtful = 0;
        values[static_cast<size_t>(run++)] = out.decided[p];
        if (run > best && varied(values, run)) best = run;
    }
    return best;
}

} // namespace tolvane
