// Amplitude erasures and the second chance of a failed block: which channel symbols a dropout,
// a click or a lone weak sub-carrier marks on synthetic amplitude tracks, and the retry of the
// outer decoding with those erasures on code words with known errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "tests/blocks/blocks_test_util.h"

using namespace tolvane;

namespace {

constexpr int64_t kOrigin = 2000; // track index of slot 0 on sub-carrier 0
constexpr int kPeriod = 90;
constexpr float kLevel = 1000.0f;

// Slots evenly spaced by a symbol period, each sub-carrier shifted by its offset; amplitude
// tracks at a steady level.
struct Fixture {
    SlotGrid grid;
    std::array<Track, kNumSub> amp;
    Fixture() {
        for (int k = 0; k < kNumSub; ++k) {
            for (int i = 0; i < kSlots; ++i)
                grid.pos[k][i] = static_cast<double>(kOrigin + soff[k] + kPeriod * i);
            amp[k].reset(kOrigin + kPeriod * (kSlots + 2));
            std::fill(amp[k].data(), amp[k].data() + amp[k].valid, kLevel);
        }
    }
    // Track index of the centre of slot i on sub-carrier k.
    static int64_t centre(int k, int i) { return kOrigin + soff[k] + kPeriod * i; }
    // Sets entries [from, to) of sub-carrier k's amplitude to v.
    void set(int k, int64_t from, int64_t to, float v) {
        std::fill(amp[k].data() + from, amp[k].data() + to, v);
    }
};

// Code word positions of channel symbols j0 .. j1 (inclusive), in rising j.
std::vector<uint32_t> positions(int j0, int j1) {
    std::vector<uint32_t> v;
    for (int j = j0; j <= j1; ++j) v.push_back(static_cast<uint32_t>(kCodeLen - 1 - j));
    return v;
}

std::vector<uint32_t> erasures_of(const Fixture& f) {
    std::array<uint32_t, kCodeLen> list{};
    const int n = amplitude_erasures(f.grid, f.amp, list.data());
    return {list.begin(), list.begin() + n};
}

TEST(AmplitudeErasures, WhatEachDamageMarks) {
    struct Case {
        const char* what;
        void (*damage)(Fixture&);
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {"steady level: nothing", [](Fixture&) {}, {}},
        // Silence from the centre of slot 104 to that of slot 128 on every sub-carrier: channel
        // symbols 100..125 read it (symbol j lies between the centres of slots j + 3 and j + 4),
        // one more on each side for the run's edges.
        {"dropout over 26 symbols",
         [](Fixture& f) {
             for (int k = 0; k < kNumSub; ++k)
                 f.set(k, Fixture::centre(k, 104), Fixture::centre(k, 128) + 1, 0.0f);
         },
         positions(99, 126)},
        // A short silence two symbols long: no widening.
        {"two-symbol gap",
         [](Fixture& f) {
             for (int k = 0; k < kNumSub; ++k)
                 f.set(k, Fixture::centre(k, 54) + 10, Fixture::centre(k, 55) + 10, 0.0f);
         },
         positions(51, 52)},
        // A click between two centres on two sub-carriers, five times the level.
        {"click on two sub-carriers",
         [](Fixture& f) {
             for (int k : {2, 5})
                 f.set(k, Fixture::centre(k, 200) + 30, Fixture::centre(k, 200) + 50, 5000.0f);
         },
         positions(197, 197)},
        {"click on one sub-carrier: left to the inner code",
         [](Fixture& f) {
             f.set(3, Fixture::centre(3, 200) + 30, Fixture::centre(3, 200) + 50, 5000.0f);
         },
         {}},
        {"one sub-carrier silent for 30 symbols: left to the inner code",
         [](Fixture& f) { f.set(6, Fixture::centre(6, 100), Fixture::centre(6, 130), 0.0f); },
         {}},
        {"within the thresholds: 0.2 and 3 times the level on every sub-carrier",
         [](Fixture& f) {
             for (int k = 0; k < kNumSub; ++k) {
                 f.set(k, Fixture::centre(k, 30), Fixture::centre(k, 40), 200.0f);
                 f.set(k, Fixture::centre(k, 60), Fixture::centre(k, 70), 3000.0f);
             }
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = std::make_unique<Fixture>();
        c.damage(*f);
        EXPECT_EQ(erasures_of(*f), c.want);
    }
}

TEST(AmplitudeErasures, RatiosAreRelativeToEachSubcarriersMedian) {
    auto f = std::make_unique<Fixture>();
    // Sub-carrier 4 runs at a quarter of the others' level: that alone is no damage.
    f->set(4, 0, f->amp[4].valid, kLevel / 4);
    f->set(4, Fixture::centre(4, 20), Fixture::centre(4, 21) + 1, kLevel / 40);
    auto r = std::make_unique<SlotRatios>();
    slot_amplitude_ratios(f->grid, f->amp, *r);
    EXPECT_FLOAT_EQ(r->median[4], kLevel / 4);
    EXPECT_FLOAT_EQ(r->median[0], kLevel);
    // Symbols 16 and 17 touch the centre of slot 20 and 21; 18 lies between 21 and 22.
    EXPECT_FLOAT_EQ(r->low[16][4], 0.1f);
    EXPECT_FLOAT_EQ(r->low[17][4], 0.1f);
    EXPECT_FLOAT_EQ(r->high[17][4], 0.1f);
    EXPECT_FLOAT_EQ(r->low[18][4], 0.1f);
    EXPECT_FLOAT_EQ(r->low[19][4], 1.0f);
    EXPECT_FLOAT_EQ(r->low[16][0], 1.0f);
    EXPECT_TRUE(erasures_of(*f).empty());
}

TEST(AmplitudeErasures, SilentTracksAndSlotsOutsideThemAreSafe) {
    auto f = std::make_unique<Fixture>();
    for (int k = 0; k < kNumSub; ++k)
        std::fill(f->amp[k].data(), f->amp[k].data() + f->amp[k].valid, 0.0f);
    // No level at all: every ratio 0, every symbol reads as gone.
    EXPECT_EQ(erasures_of(*f).size(), static_cast<size_t>(kCodeLen));
    auto g = std::make_unique<Fixture>();
    for (int k = 0; k < kNumSub; ++k)
        for (int i = 0; i < kSlots; ++i) g->grid.pos[k][i] = -1e9 + 90.0 * i;
    EXPECT_EQ(erasures_of(*g).size(), static_cast<size_t>(kCodeLen));
}

// ---------------------------------------------------------------------------------------------
// The retry
// ---------------------------------------------------------------------------------------------
using blktest::random_word;
using blktest::Word;
using Vecs = std::vector<std::array<float, kNumSub>>;

// Received vectors of w with channel symbols in `wrong` replaced by another valid word's row,
// so the decisions take the wrong value with confidence (no erasure list sees them).
Vecs vectors_with_errors(const Word& w, const std::vector<int>& wrong) {
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        uint32_t value = w[static_cast<size_t>(kCodeLen - 1 - j)];
        if (std::find(wrong.begin(), wrong.end(), j) != wrong.end()) value = (value + 17) % 261;
        const float* row = channel_word(value);
        std::copy(row, row + kNumSub, v[static_cast<size_t>(j)].begin());
    }
    return v;
}

std::vector<int> run(int j0, int j1) {
    std::vector<int> v;
    for (int j = j0; j <= j1; ++j) v.push_back(j);
    return v;
}

std::vector<uint32_t> code_positions(const std::vector<int>& js) {
    std::vector<uint32_t> v;
    for (int j : js) v.push_back(static_cast<uint32_t>(kCodeLen - 1 - j));
    return v;
}

TEST(SecondChance, RetryOfFailedBlocks) {
    struct Case {
        const char* what;
        int mode;
        std::vector<int> errors; // channel symbols received wrong
        std::vector<int> marked; // channel symbols the amplitude marks
        bool saved;
    };
    const Case cases[] = {
        {"dropout of 26 symbols, all marked", 0, run(100, 125), run(100, 125), true},
        {"28 marked (the room): 26 wrong and their edges", 0, run(100, 125), run(99, 126), true},
        {"29 marked: more than the room, no retry", 0, run(100, 125), run(99, 127), false},
        {"26 wrong, 25 marked: one error found beside 25 erasures", 0, run(100, 125), run(100, 124),
         true},
        {"26 wrong, 24 marked: two errors found beside 24 erasures", 0, run(100, 125),
         run(100, 123), true},
        // 23 erasures and 3 errors are within the code's capacity, but too close to it to trust
        // after a retry.
        {"26 wrong, 23 marked: three errors refused", 0, run(100, 125), run(100, 122), false},
        {"marks elsewhere than the errors", 0, run(100, 125), run(200, 225), false},
        {"mode 1: a dropout of 50 symbols", 1, run(10, 59), run(10, 59), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ModeDecision mode = mode_decision(c.mode);
        const Word w = random_word(7u + static_cast<uint32_t>(c.mode), mode.k1);
        const Vecs v = vectors_with_errors(w, c.errors);
        Word cw{};
        auto out = std::make_unique<BlockOutcome>();
        ASSERT_EQ(decode_block_vectors(v.data(), cw.data(), mode, *out), '-');
        const Word after_first = cw;
        const auto first = std::make_unique<BlockOutcome>(*out);
        const std::vector<uint32_t> amp = code_positions(c.marked);
        const bool saved =
            retry_with_amplitude_erasures(amp.data(), static_cast<int>(amp.size()), mode, *out);
        EXPECT_EQ(saved, c.saved);
        if (saved) {
            EXPECT_TRUE(out->accepted);
            EXPECT_EQ(out->amp_erasures, static_cast<int>(amp.size()));
            EXPECT_EQ(out->n, static_cast<int>(amp.size()));
            EXPECT_EQ(out->oc, static_cast<int>(c.errors.size()));
            for (int i = 0; i < out->ndata; ++i)
                ASSERT_EQ(out->corrected[static_cast<size_t>(i)], w[static_cast<size_t>(305 - i)])
                    << i;
            EXPECT_EQ(out->tally.hist, first->tally.hist);
        } else {
            EXPECT_FALSE(out->accepted);
            EXPECT_EQ(out->amp_erasures, 0);
            EXPECT_EQ(out->oc, first->oc);
            EXPECT_EQ(out->n, first->n);
            EXPECT_EQ(out->elist, first->elist);
        }
        // The word carried on to the next block is the first attempt's, saved or not.
        EXPECT_EQ(cw, after_first);
    }
}

TEST(SecondChance, NoRetryWithoutAmplitudeErasures) {
    const ModeDecision mode = mode_decision(0);
    const Word w = random_word(3, mode.k1);
    const Vecs v = vectors_with_errors(w, run(0, 19));
    Word cw{};
    auto out = std::make_unique<BlockOutcome>();
    ASSERT_EQ(decode_block_vectors(v.data(), cw.data(), mode, *out), '-');
    EXPECT_FALSE(retry_with_amplitude_erasures(nullptr, 0, mode, *out));
    EXPECT_FALSE(out->accepted);
}

} // namespace
