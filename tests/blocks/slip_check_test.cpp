// The slip signature: corrections that the decoded word explains when shifted, found in a stretch;
// scattered noise, silence and a clean block show none. And the fault it guards against: a block
// read mostly a slot off is accepted by the outer decoder as its code word shifted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "tests/blocks/blocks_test_util.h"

using namespace tolvane;

namespace {

using blktest::random_word;
using blktest::Word;

// Channel position j of a word (code word order holds it at 305 - j).
uint32_t& at(Word& w, int j) {
    return w[static_cast<size_t>(kCodeLen - 1 - j)];
}

struct Stretch {
    int from, to; // channel positions [from, to)
    int shift;    // read as the symbol `shift` positions away; 0: as the value `value`
    uint32_t value = 0;
};

struct SignatureCase {
    std::string label;
    std::vector<Stretch> stretches;
    int scattered = 0; // symbols set to random values at random positions
    int run, shift, first;
};

void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.label;
}

class SlipSignatureTest : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(SlipSignatureTest, FindsTheShiftedStretchAndNothingElse) {
    const SignatureCase& c = GetParam();
    const Word word = random_word(7, 214);
    Word decided = word;
    for (const Stretch& s : c.stretches)
        for (int j = s.from; j < s.to; ++j) {
            Word w = word;
            at(decided, j) = s.shift == 0 ? s.value : at(w, j + s.shift);
        }
    std::mt19937 rng(11);
    for (int i = 0; i < c.scattered; ++i) {
        const int j = std::uniform_int_distribution<int>(0, kCodeLen - 1)(rng);
        at(decided, j) = std::uniform_int_distribution<uint32_t>(0, 511)(rng);
    }
    const SlipSignature sig = slip_signature(decided, word);
    EXPECT_EQ(sig.run, c.run);
    EXPECT_EQ(sig.shift, c.shift);
    EXPECT_EQ(sig.first, c.first);
    EXPECT_EQ(sig.slipped(), c.run >= kSlipRun);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SlipSignatureTest,
    ::testing::Values(
        SignatureCase{"clean", {}, 0, 0, 0, -1},
        SignatureCase{"one_slot_late", {{100, 140, 1}}, 0, 40, 1, 100},
        SignatureCase{"three_slots_early", {{10, 30, -3}}, 0, 20, -3, 10},
        SignatureCase{"to_the_end", {{290, 306, -1}}, 0, 16, -1, 290},
        SignatureCase{"just_below", {{200, 205, 1}}, 0, 5, 1, 200},
        // Noise inside a slip leaves it one stretch; a symbol read right ends it.
        SignatureCase{"noise_inside", {{100, 140, 1}, {110, 112, 0, 511}}, 0, 38, 1, 100},
        SignatureCase{"read_right_inside", {{100, 120, 1}, {121, 131, 1}}, 0, 20, 1, 100},
        // Silence reads one value throughout: never a slip, however long.
        SignatureCase{"silence", {{50, 110, 0, 37}}, 0, 0, 0, -1},
        SignatureCase{"scattered_noise", {}, 90, 0, 0, -1}),
    [](const auto& info) { return info.param.label; });

// The fault: a mode-3 block read with a slip near its start (channel symbols from position 30 on
// read one slot early, the last one from the next framing slot) is accepted by the outer decoder as
// its code word shifted, with the first 30 symbols "corrected". Its signature gives it away.
TEST(SlipSignature, ShiftedDecodingOfASlippedBlockIsFlagged) {
    const ModeDecision mode = mode_decision(3);
    const Word word = random_word(21, mode.k1);
    Word read = word, w = word;
    for (int j = 30; j < kCodeLen - 1; ++j) at(read, j) = at(w, j + 1);
    at(read, kCodeLen - 1) = 0;
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* row = channel_word(at(read, j));
        std::copy(row, row + kNumSub, vecs[static_cast<size_t>(j)].begin());
    }
    Word cw{};
    BlockOutcome out;
    ASSERT_EQ(decode_block_vectors(vecs.data(), cw.data(), mode, out), '+');
    ASSERT_TRUE(out.accepted);
    EXPECT_NE(out.word, word); // the shifted word, not the one sent
    const SlipSignature sig = slip_signature(out.decided, out.word);
    EXPECT_TRUE(sig.slipped());
    EXPECT_EQ(sig.shift, -1);
    EXPECT_EQ(sig.first, 1); // position 0 has no neighbour before it
    EXPECT_GE(sig.run, 28);

    // Read right, the same block shows no slip.
    for (int j = 0; j < kCodeLen; ++j) {
        const float* row = channel_word(at(w, j));
        std::copy(row, row + kNumSub, vecs[static_cast<size_t>(j)].begin());
    }
    ASSERT_EQ(decode_block_vectors(vecs.data(), cw.data(), mode, out), '+');
    EXPECT_EQ(out.word, word);
    EXPECT_FALSE(slip_signature(out.decided, out.word).slipped());
}

} // namespace

namespace {

// Audio from elsewhere: a stretch of cleanly received symbols that the outer decoder changed.
struct ForeignCase {
    std::string label;
    int from, to;      // channel positions received as other values
    bool clean;        // those symbols decided with no inner change
    int doubtful_step; // every n-th symbol of the stretch doubtful instead (0: none)
    int run;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.label;
}

class ForeignRunTest : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignRunTest, CountsOnlyCleanChangedSymbols) {
    const ForeignCase& c = GetParam();
    BlockOutcome out;
    out.word = random_word(5, 64);
    out.decided = out.word;
    out.tally.clean.fill(1);
    std::mt19937 rng(3);
    for (int j = c.from; j < c.to; ++j) {
        at(out.decided, j) = 300 + std::uniform_int_distribution<uint32_t>(0, 200)(rng);
        const bool doubtful =
            !c.clean || (c.doubtful_step > 0 && (j - c.from) % c.doubtful_step == 0);
        out.tally.clean[static_cast<size_t>(kCodeLen - 1 - j)] = doubtful ? 0 : 1;
    }
    EXPECT_EQ(foreign_run(out), c.run);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ForeignRunTest,
                         ::testing::Values(ForeignCase{"none", 0, 0, true, 0, 0},
                                           ForeignCase{"clean_stretch", 100, 140, true, 0, 40},
                                           // A fade: every changed symbol doubtful.
                                           ForeignCase{"doubtful_stretch", 100, 200, false, 0, 0},
                                           // Doubtful symbols inside neither end nor extend it.
                                           ForeignCase{"some_doubtful", 100, 140, true, 4, 30}),
                         [](const auto& info) { return info.param.label; });

} // namespace

// Where a grid puts the framing sequences. Tracks of levels held over each 90-sample slot: the
// framing levels 0, +3, +3, 0 at slots 0..3 and 310..313 of a block, data elsewhere. Grids laid
// at the block's place, two slots early, or with only their first slots moved (a slip beside the
// first framing sequence), and the second framing sequence destroyed or not.
namespace framing_places_test {

constexpr int64_t kFirst = 2000; // track index of the block's slot 0
constexpr int kSlotLen = 90;

std::array<Track, kNumSub> tracks(bool end_destroyed) {
    std::mt19937 rng(5);
    std::array<Track, kNumSub> t;
    for (auto& tr : t) tr.reset(kFirst + (kSlots + 20) * kSlotLen);
    for (int k = 0; k < kNumSub; ++k) {
        float* d = t[static_cast<size_t>(k)].data();
        for (int i = -20; i < kSlots + 20; ++i) {
            const int m = i >= kSlots ? i - kSlots : i;
            float level = static_cast<float>(static_cast<int>(rng() % 9) - 4);
            if (m >= 0 && m < 4) level = (m == 1 || m == 2) ? 3.0f : 0.0f;
            if (i >= kSlots && i < kSlots + 4 && end_destroyed) level = -4.0f;
            for (int s = 0; s < kSlotLen; ++s) d[kFirst + i * kSlotLen + s] = level;
        }
    }
    return t;
}

// Slot i at the block's place plus `early` slots before it for slots below `moved_below`.
SlotGrid grid(int early, int moved_below) {
    SlotGrid g;
    for (int k = 0; k < kNumSub; ++k)
        for (int i = 0; i < kSlots; ++i)
            g.pos[k][i] = static_cast<double>(
                kFirst + (i - (i < moved_below ? early : 0)) * kSlotLen + kSlotLen / 2);
    return g;
}

TEST(FramingPlaces, ShiftedGridFoundAndSlipBesideAFramingSequenceLeftAlone) {
    struct Case {
        const char* what;
        int early, moved_below;
        bool end_destroyed;
        int start_shift, end_shift;
    };
    const Case cases[] = {
        {"at its place", 0, kSlots, false, 0, 0},
        {"at its place, next framing sequence destroyed", 0, kSlots, true, 0, 0},
        {"two slots early", 2, kSlots, false, 2, 2},
        {"one slot early, next framing sequence destroyed", 1, kSlots, true, 1, 0},
        {"first 30 slots three early (a slip beside the first framing sequence)", 3, 30, false, 0,
         0},
        {"first 30 slots three early, next framing sequence destroyed", 3, 30, true, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<Track, kNumSub> t = tracks(c.end_destroyed);
        const FramingPlaces f = framing_places(grid(c.early, c.moved_below), t);
        EXPECT_EQ(f.start_shift, c.start_shift);
        EXPECT_EQ(f.end_shift, c.end_shift);
        EXPECT_EQ(f.misplaced(), c.start_shift != 0 || c.end_shift != 0);
    }
}

} // namespace framing_places_test
