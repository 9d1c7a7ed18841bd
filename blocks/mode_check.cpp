// The voted mode checked against block 0, strongest mode first.
#include "blocks/mode_check.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "blocks/blocks.h"

namespace tolvane {

namespace {

// A winning weight below this is far from the 200 or more a clean reception gives.
constexpr float kWeakWeight = 50.0f;

// A weight in the message: two decimals at most, trailing zeros dropped.
std::string weight_text(float w) {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(w));
    std::string s(buf, static_cast<size_t>(n > 0 ? n : 0));
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

// Whether an accepted decoding keeps a margin: the changes beyond its erasures at most a quarter
// of the check symbols the erasures left (near the limit, the outer decoder takes almost any word
// for a code word).
bool firm(const BlockOutcome& o, const ModeDecision& m) {
    std::array<bool, kCodeLen> erased{};
    for (int i = 0; i < o.n && i < kCodeLen; ++i)
        if (o.elist[static_cast<size_t>(i)] < static_cast<uint32_t>(kCodeLen))
            erased[o.elist[static_cast<size_t>(i)]] = true;
    int outside = 0;
    for (size_t p = 0; p < o.word.size(); ++p)
        if (!erased[p] && o.word[p] != o.decided[p]) ++outside;
    return 4 * outside <= m.k1 - o.n;
}

} // namespace

bool well_formed_block0(const uint16_t* d, int n) {
    if (n < 6 || d[0] != kStartOfHeader) return false;
    const int len = d[1];
    if (len < 1 || len > kMaxNameLen || d[2] > 255 || d[3] > 255) return false;
    if (4 + len >= n) return false;
    for (int i = 4; i < 4 + len; ++i)
        if (d[i] > 255) return false;
    if (d[4 + len] != kStartOfData) return false;
    // The body, as far as the file's length and the block reach: bytes only.
    const int body = 5 + len;
    const int end = body + std::min(n - body, d[2] + 256 * d[3]);
    for (int i = body; i < end; ++i)
        if (d[i] > 255) return false;
    return true;
}

int32_t block0_mode(const std::array<float, kNumSub>* vecs) {
    auto out = std::make_unique<BlockOutcome>();
    for (int32_t m = 3; m >= 0; --m) {
        std::array<uint32_t, kCodeLen> cw{};
        if (decode_block_vectors(vecs, cw.data(), mode_decision(m), *out) != '+') continue;
        if (well_formed_block0(out->corrected.data(), out->ndata)) return m;
    }
    return -1;
}

ModeCheck check_mode_against_block0(const Tracks& tracks,
                                    const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                                    int32_t nblock, const ModeDecision& vote) {
    ModeCheck c;
    c.used = vote;
    c.voted = vote.mode;
    if (nblock < 1) return c;
    auto grid = std::make_unique<SlotGrid>();
    // A walk that reached an impossible state still leaves usable positions; the block loop
    // reports it when it samples block 0 itself.
    sample_block(0, frame_pos, tracks.dmamp, *grid);
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j)
        read_chan_val(*grid, tracks.dif7n, j, vecs[static_cast<size_t>(j)].data());
    c.block0_mode = block0_mode(vecs.data());
    // The codes are nested: block 0 decoding in a weaker mode than a strong vote's, and not in
    // the vote's, is more likely a miscorrection than a wrong vote, unless it decodes firmly.
    if (c.block0_mode >= 0 && c.block0_mode < vote.mode &&
        vote.weights[static_cast<size_t>(vote.mode)] >= kWeakWeight) {
        auto out = std::make_unique<BlockOutcome>();
        std::array<uint32_t, kCodeLen> cw{};
        const ModeDecision weaker = mode_decision(c.block0_mode);
        decode_block_vectors(vecs.data(), cw.data(), weaker, *out);
        if (!firm(*out, weaker)) return c;
    }
    if (c.block0_mode >= 0 && c.block0_mode != vote.mode) {
        c.used = mode_decision(c.block0_mode);
        c.used.weights = vote.weights;
        c.changed = true;
    }
    return c;
}

bool unclear_vote(const ModeDecision& vote) {
    const float top = vote.weights[static_cast<size_t>(vote.mode)];
    if (top >= kWeakWeight) return false;
    for (size_t m = 0; m < vote.weights.size(); ++m)
        if (m != static_cast<size_t>(vote.mode) && vote.weights[m] >= 0.5f * top) return true;
    return false;
}

std::string mode_change_message(const ModeCheck& c) {
    std::string s = "mode weights";
    for (float w : c.used.weights) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on " " + string.
        s += ' ';
        s += weight_text(w);
    }
    const float top = c.used.weights[static_cast<size_t>(c.voted)];
    if (top < kWeakWeight) {
        s += " are weak";
    } else {
        s.append(" vote for mode ").append(std::to_string(c.voted));
    }
    s.append("; block 0 decodes in mode ")
        .append(std::to_string(c.block0_mode))
        .append(": using mode ")
        .append(std::to_string(c.used.mode));
    return s;
}

} // namespace tolvane
