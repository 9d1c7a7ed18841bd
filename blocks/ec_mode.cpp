// Error-correction mode determination: votes of the identification words read before the first
// and after the last framing sequence on all eight sub-carriers.
#include "blocks/ec_mode.h"

#include <array>
#include <cstdio>

#include "coding/inner_code.h"
#include "design/design.h"

namespace tolvane {

namespace {

// Offsets of the type-1 readings; the type-2 reading of each pair lies one slot (90) later.
constexpr int32_t kBeforeOffsets[3] = {-540, -360, -180};
constexpr int32_t kAfterOffsets[3] = {360, 540, 720};
constexpr int32_t kSlot = 90;

// Gathers x_k = tracks[k][base_k + o] for k = 0..7; false when any index is outside the valid
// part of its track or a framing position is missing.
bool read_vector(const Track* tracks, const std::vector<int32_t>* fpos, int64_t frame, int32_t o,
                 float* x) {
    for (int k = 0; k < kNumSub; ++k) {
        if (frame < 0 || frame >= static_cast<int64_t>(fpos[k].size())) return false;
        const int64_t i = static_cast<int64_t>(fpos[k][static_cast<size_t>(frame)]) + o;
        if (i < 0 || i >= tracks[k].valid) return false;
        x[k] = tracks[k].data()[i];
    }
    return true;
}

} // namespace

int determine_ec_mode_on(const Track* tracks, const std::vector<int32_t>* fpos, int32_t nframe,
                         float* weights, Reporter& rep) {
    // Single-precision weights: each classification's vote is added in double and the weight
    // stored back as a float, vote by vote.
    float w[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    auto vote = [&](int m, float d) {
        if (m < 0) return;
        const double v = d > 0.001 ? 1.0 / static_cast<double>(d) : 1000.0;
        w[m] = static_cast<float>(static_cast<double>(w[m]) + v);
    };
    auto classify_pair = [&](int64_t frame, int32_t o) {
        float x[kNumSub];
        float d = 0.0f;
        if (read_vector(tracks, fpos, frame, o, x)) {
            const int m = decode_mode_word_1(x, &d, kMode1FirstThreshold);
            vote(m, d);
        }
        if (read_vector(tracks, fpos, frame, o + kSlot, x)) {
            const int m = decode_mode_word_2(x, &d, kMode2FirstThreshold);
            vote(m, d);
        }
    };
    if (nframe >= 1) {
        for (int32_t o : kBeforeOffsets) classify_pair(0, o);
        for (int32_t o : kAfterOffsets) classify_pair(static_cast<int64_t>(nframe) - 1, o);
    }

    rep.print("Error Correction Mode Determination Weights\n");
    rep.print("  Mode Index    Weights\n");
    for (int m = 0; m < 4; ++m) {
        weights[m] = w[m];
        rep.print("     %2d       %8.4f\n", m, static_cast<double>(weights[m]));
    }
    int best = 0;
    for (int m = 1; m < 4; ++m)
        if (weights[m] > weights[best]) best = m;
    return best;
}

IdentificationWords identification_words(const Track* tracks, const std::vector<int32_t>* fpos,
                                         int32_t nframe, int32_t mode) {
    IdentificationWords n;
    if (nframe < 1) return n;
    auto count = [&](int64_t frame, const int32_t* offsets) {
        int c = 0;
        float x[kNumSub];
        float d = 0.0f;
        for (int i = 0; i < 3; ++i) {
            if (read_vector(tracks, fpos, frame, offsets[i], x) &&
                decode_mode_word_1(x, &d, kMode1FirstThreshold) == mode)
                ++c;
            if (read_vector(tracks, fpos, frame, offsets[i] + kSlot, x) &&
                decode_mode_word_2(x, &d, kMode2FirstThreshold) == mode)
                ++c;
        }
        return c;
    };
    n.before = count(0, kBeforeOffsets);
    n.after = count(static_cast<int64_t>(nframe) - 1, kAfterOffsets);
    return n;
}

ModeDecision determine_ec_mode(const Track* tracks, const std::vector<int32_t>* fpos,
                               int32_t nframe, Reporter& rep) {
    std::array<float, 4> w{};
    ModeDecision d = mode_decision(determine_ec_mode_on(tracks, fpos, nframe, w.data(), rep));
    d.weights = w;
    return d;
}

} // namespace tolvane
