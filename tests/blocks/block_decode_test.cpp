// Symbol decisions, erasure lists, outer decoding with its acceptance rule, and the report line,
// on synthetic received vectors (rows of the channel-word table, perturbed).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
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

using blktest::random_word;
using blktest::Word;
using Vecs = std::vector<std::array<float, kNumSub>>;

// Builds a block's received vectors from a code word by copying the channel-word row of each
// symbol unchanged. Reception order runs against the index order of the code word: vector 0
// carries entry 305, vector 40 carries entry 265, and vector 305 carries entry 0. The tests below
// rely on this 305 - j relation whenever they turn a vector number into a code-word position.
Vecs clean_vectors(const Word& w) {
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* row = channel_word(w[static_cast<size_t>(kCodeLen - 1 - j)]);
        std::copy(row, row + kNumSub, v[static_cast<size_t>(j)].begin());
    }
    return v;
}

// Writes the row of one symbol value into cv, which must have room for kNumSub floats. It serves
// tests that work on a single position or replace one vector inside a block.
void vector_of(uint32_t value, float* cv) {
    const float* row = channel_word(value);
    std::copy(row, row + kNumSub, cv);
}

// Moves one level of sub-carrier k by one step, staying within -4..4.
void nudge(float* cv, int k) {
    // A level already at the top steps down, from 4 to 3; other levels step up, so -4 becomes -3.
    // The result stays a legal level, so the inner decoder sees a wrong value and not an erased
    // one.
    cv[k] += (cv[k] >= 4.0f) ? -1.0f : 1.0f;
}

// Holds the mode the tests decode with, starting at mode 0. make_word reads k1 from it, so
// set_mode has to come before make_word or the word would be built for the previous mode.
struct Fixture : ::testing::Test {
    ModeDecision mode = mode_decision(0);
    void set_mode(int m) { mode = mode_decision(m); }
    Word make_word(uint32_t seed) const { return random_word(seed, mode.k1); }
};

using BlockDecode = Fixture;

// Sends an undisturbed block through the inner and outer decoders in the four modes and expects
// nothing to be changed, listed or corrected.
TEST_F(BlockDecode, CleanBlockInEveryMode) {
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        set_mode(m);
        const uint32_t seed = 1000u + static_cast<uint32_t>(m);
        SCOPED_TRACE(seed);
        const Word w = make_word(seed);
        const Vecs v = clean_vectors(w);
        // Starting from zeros rather than from w makes the comparison below show that the decoder
        // filled in the word itself.
        Word c{};
        auto out = std::make_unique<BlockOutcome>();
        const char block_flag = decode_block_vectors(v.data(), c.data(), mode, *out);
        EXPECT_EQ(c, w);
        EXPECT_EQ(out->tally.changes, 0);
        EXPECT_EQ(out->tally.hist, (std::array<int, 5>{306, 0, 0, 0, 0}));
        EXPECT_EQ(out->n, 0);
        EXPECT_EQ(out->oc, 0);
        EXPECT_TRUE(out->accepted);
        EXPECT_EQ(block_flag, '+');
        // Stops the test here on a wrong count, because the loop below uses ndata as its bound for
        // indexing the received and corrected arrays.
        ASSERT_EQ(out->ndata, 306 - mode.k1);
        for (int i = 0; i < out->ndata; ++i) {
            // Data leave in reception order, from the top of the word downwards: item 0 is entry
            // 305 and item 1 is entry 304. The last k1 entries received, at the low indices, are
            // check symbols and are not handed on.
            EXPECT_EQ(out->received[static_cast<size_t>(i)], w[static_cast<size_t>(305 - i)]);
            EXPECT_EQ(out->corrected[static_cast<size_t>(i)], w[static_cast<size_t>(305 - i)]);
        }
        // The line ends after the histogram. The '+' or '-' that decode_block_vectors returns is
        // not part of it, nor is a newline.
        EXPECT_EQ(block_line(0, *out),
                  "  0       0     0h    0s    0t    0f      0  ||  306   0   0   0   0");
    }
}

// One symbol decided alone: each case perturbs one received vector and states where the
// position goes and what the block counters show.
TEST_F(BlockDecode, SingleSymbolDecisions) {
    struct Case {
        const char* what;
        int nerase; // sub-carriers pushed beyond the level range (from sub-carrier 0 up)
        // Nudges start at sub-carrier 7 and erasures at sub-carrier 0, so the two kinds of damage
        // would not overlap for small counts. The cases here use one kind at a time.
        int nnudge; // sub-carriers moved by one level (from sub-carrier 7 down)
        int list;   // erasure list the position lands in, 0 = none
        bool writes;
        std::array<int, 5> hist;
        int changes;
    };
    // For a symbol that is accepted, the histogram slot is the number of changes: two nudged
    // levels give slot 2 and changes 2. The positions put on list 1 or 2 here leave both the
    // histogram and the change count at zero.
    const Case cases[] = {
        {"clean", 0, 0, 0, true, {1, 0, 0, 0, 0}, 0},
        {"one level off: D2 and D3 confirm, one change", 0, 1, 0, true, {0, 1, 0, 0, 0}, 1},
        {"two levels off: agreement at 3", 0, 2, 0, true, {0, 0, 1, 0, 0}, 2},
        {"one erased value: D1 then D2 agree, D3 confirms", 1, 0, 0, true, {0, 1, 0, 0, 0}, 1},
        {"four erased values: reliable 4-erasure decoding", 4, 0, 2, true, {0, 0, 0, 0, 0}, 0},
        {"five erased values: untrusted, word kept", 5, 0, 1, false, {0, 0, 0, 0, 0}, 0},
        {"eight erased values", 8, 0, 1, false, {0, 0, 0, 0, 0}, 0},
    };
    // Vector 40 is a data position in mode 0, so the decoders choose among rows 0..260, and its
    // symbol belongs at entry 305 - 40 = 265.
    const int j = 40;
    const uint32_t p = 305 - j;
    const uint32_t truth = 123;
    // Has to differ from truth; otherwise a position left alone could not be told from one that
    // was decided correctly.
    const uint32_t stale = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float cv[kNumSub];
        vector_of(truth, cv);
        // Alternates between just above the top level and well below the bottom one, so both ends
        // of the range are exercised: four erasures give 4.5, -6, 4.5, -6.
        for (int k = 0; k < c.nerase; ++k) cv[k] = (k % 2) ? -6.0f : 4.5f;
        for (int k = 0; k < c.nnudge; ++k) nudge(cv, 7 - k);
        // decide_symbol adds to the tally it is given, so a fresh one per case keeps the expected
        // counters independent of the cases before.
        BlockTally t;
        Word cw{};
        cw[p] = stale;
        decide_symbol(cv, j, mode.iidx_mn1, t, cw.data());
        EXPECT_EQ(cw[p], c.writes ? truth : stale);
        EXPECT_EQ(t.hist, c.hist);
        EXPECT_EQ(t.changes, c.changes);
        EXPECT_EQ(t.n1, c.list == 1 ? 1 : 0);
        EXPECT_EQ(t.n2, c.list == 2 ? 1 : 0);
        EXPECT_EQ(t.n3, 0);
        EXPECT_EQ(t.n4, 0);
        if (c.list == 1) {
            // The lists hold code-word positions, not vector numbers: the entry is 265, not 40.
            EXPECT_EQ(t.list1[0], p);
        }
        if (c.list == 2) {
            EXPECT_EQ(t.list2[0], p);
        }
    }
}

// What the decoders say about one received vector: the hard decision, and every erasure decoding
// that can hold its erased sub-carriers (index N = 1..4).
struct Verdicts {
    // Negative means that the hard decision found no word; the case predicates test it with r0 <
    // 0.
    int r0 = -1;
    int nchg = 0;
    uint16_t ecount = 0;
    uint16_t emask = 0;
    // Slot 0 is unused so that the index equals the decoder's N. A slot stays at -1 when that
    // decoder was not run, which is the case for N below the number of erased sub-carriers.
    std::array<int, 5> r{-1, -1, -1, -1, -1};
    std::array<float, 5> dist{};
    std::array<int, 5> flag{};
};

// Runs the inner decoders directly, outside decide_symbol, so that a test can state which of them
// agree. count is the number of candidate rows and has to match what decide_symbol uses for the
// position, or the two would choose among different words.
Verdicts verdicts_of(const float* cv, int count) {
    Verdicts v;
    v.r0 = decide_hard(cv, &v.nchg, &v.ecount, &v.emask);
    // A decoder for N erasures cannot hold more than N erased sub-carriers, so the loop starts at
    // ecount. With three erased values D3 and D4 run; with none it starts at D1; with five or more
    // no decoder runs and the results stay at -1.
    for (int n = std::max<int>(v.ecount, 1); n <= 4; ++n) {
        // ne and pm receive outputs that the decoders return but the verdicts do not use.
        int ne = 0;
        uint16_t pm = 0;
        float* d = &v.dist[static_cast<size_t>(n)];
        int* f = &v.flag[static_cast<size_t>(n)];
        // A reference, so the assignments in the switch store straight into the verdict's slot for
        // n.
        int& r = v.r[static_cast<size_t>(n)];
        switch (n) {
        case 1:
            r = nearest_word_1_erasure(cv, d, count, f, &ne, v.emask, &pm);
            break;
        case 2:
            r = nearest_word_2_erasures(cv, d, count, f, &ne, v.emask, &pm);
            break;
        case 3:
            r = nearest_word_3_erasures(cv, d, count, f, &ne, v.emask, &pm);
            break;
        default:
            r = nearest_word_4_erasures(cv, d, count, f, &ne, v.emask, &pm);
            break;
        }
    }
    return v;
}

// Every way through the escalation, each shown by a received vector on which the decoders say
// what the case describes; each case states where the position goes, which erasure decoder's
// value lands in the code word, and the counters. (The vectors were picked from seeded noisy
// draws around channel words.)
TEST_F(BlockDecode, EscalationPaths) {
    using V = const Verdicts&;
    struct PathCase {
        const char* what;
        // Checks on the decoders' own results that the vector still leads down the path named in
        // what. Without it, a vector that took another path could pass or fail for the wrong
        // reason.
        bool (*fits)(V);
        std::array<float, kNumSub> cv;
        int list;     // erasure list of the position, 0 = none
        // Where two decoders agree, either number would name the same value, for example 3 or 4
        // when D4 confirms D3. Where D3 and D4 disagree, it is D4's value that is stored.
        int value_of; // the erasure decoder (N) whose result is stored
        int hist;     // histogram counter incremented, -1 = none
        int changes;
    };
    // A symbol counts under the lower N of the two results that finally agree: D2 confirmed by D3
    // gives 2, D3 confirmed by D4 gives 3. When D4 also has to settle the matter it is listed as a
    // possible erasure too, on list 4. If D3 and D4 disagree nothing is counted, and D4's flag
    // picks the list: 0 leads to list 3, 1 to list 1. Unlike the case of five erased values, list
    // 1 here still goes with a written value.
    const PathCase cases[] = {
        {"two changes, D3 differs, D4 agrees with D3",
         [](V v) { return v.r0 >= 0 && v.nchg == 2 && v.r[3] != v.r0 && v.r[4] == v.r[3]; },
         {-3.39315581f, -4.35706997f, -3.2694056f, 0.920257568f, 3.67284274f, 2.35035086f,
          -4.2627449f, -0.378341913f},
         4,
         4,
         3,
         3},
        {"two changes, D3 and D4 differ, D4 reliable",
         [](V v) {
             return v.r0 >= 0 && v.nchg == 2 && v.r[3] != v.r0 && v.r[4] != v.r[3] &&
                    v.flag[4] == 0;
         },
         {-4.43376684f, -0.431134641f, 1.91467857f, 1.38718891f, 4.22877312f, -2.37136865f,
          1.72622526f, 4.04342794f},
         3,
         4,
         -1,
         0},
        {"two changes, D3 and D4 differ, D4 unreliable",
         [](V v) {
             return v.r0 >= 0 && v.nchg == 2 && v.r[3] != v.r0 && v.r[4] != v.r[3] &&
                    v.flag[4] == 1;
         },
         {2.39043331f, -3.62917662f, 2.74880409f, 1.60199904f, 1.84283781f, -0.372433573f,
          -0.227365807f, -0.391806483f},
         1,
         4,
         -1,
         0},
        {"one change, D2 agrees, D3 differs, D4 agrees with D3",
         [](V v) {
             return v.r0 >= 0 && v.nchg == 1 && v.r[2] == v.r0 && v.r[3] != v.r[2] &&
                    v.r[4] == v.r[3];
         },
         {-0.380519331f, -0.455689192f, 2.53808689f, -1.56268311f, -4.27833033f, 0.0308040977f,
          -1.83948195f, -1.59469187f},
         4,
         3,
         3,
         3},
        {"one erasure, D1 and D2 agree, D3 and D4 differ, D4 reliable",
         [](V v) {
             return v.ecount == 1 && v.r[2] == v.r[1] && v.r[3] != v.r[2] && v.r[4] != v.r[3] &&
                    v.flag[4] == 0;
         },
         {3.62437439f, -3.98378277f, -3.46761608f, -0.126543626f, 0.851782858f, 4.56056118f,
          -2.07833982f, 0.350258768f},
         3,
         4,
         -1,
         0},
        {"hard decision fails, D1 and D2 agree, D3 and D4 differ",
         [](V v) {
             return v.r0 < 0 && v.ecount == 0 && v.r[1] >= 0 && v.r[2] == v.r[1] &&
                    v.r[3] != v.r[2] && v.r[4] != v.r[3] && v.flag[4] == 1;
         },
         {0.764519811f, 1.98625457f, -2.30491352f, -2.62788439f, -0.399905652f, 2.50314832f,
          -4.17856741f, -3.78516436f},
         1,
         4,
         -1,
         0},
        {"one change, D2 differs, D3 agrees with D2",
         [](V v) { return v.r0 >= 0 && v.nchg == 1 && v.r[2] != v.r0 && v.r[3] == v.r[2]; },
         {0.0937162936f, -1.87204111f, -2.32794929f, 1.7087276f, -1.52340174f, -1.43530762f,
          0.46663186f, 2.119488f},
         0,
         3,
         2,
         2},
        {"one change, D2 and D3 differ, D4 agrees with D3",
         [](V v) {
             return v.r0 >= 0 && v.nchg == 1 && v.r[2] != v.r0 && v.r[3] != v.r[2] &&
                    v.r[4] == v.r[3];
         },
         {1.3734684f, -1.49183226f, -0.284560263f, -0.354518414f, -2.32347393f, -4.11753607f,
          -0.46253109f, 2.43230081f},
         4,
         4,
         3,
         3},
        {"hard decision fails, D1 and D2 agree, D3 confirms",
         [](V v) {
             return v.r0 < 0 && v.ecount == 0 && v.r[1] >= 0 && v.r[2] == v.r[1] &&
                    v.r[3] == v.r[2];
         },
         {-1.66399157f, -2.54436183f, -2.05458832f, 0.854255855f, 4.33890581f, -3.74537444f,
          -1.63385212f, 1.05377448f},
         0,
         2,
         1,
         1},
        {"one erasure, D1 and D2 differ, D3 agrees with D2",
         [](V v) { return v.ecount == 1 && v.r[2] != v.r[1] && v.r[3] == v.r[2]; },
         {3.38713074f, -4.6789093f, -1.39011383f, 2.61079502f, 0.683745384f, -4.42535448f,
          2.32660794f, -0.287856221f},
         0,
         3,
         2,
         2},
        {"one erasure, D1 and D2 agree, D3 differs, D4 agrees with D3",
         [](V v) {
             return v.ecount == 1 && v.r[2] == v.r[1] && v.r[3] != v.r[2] && v.r[4] == v.r[3];
         },
         {1.17187202f, 4.63864183f, 2.04590368f, -0.599758565f, -0.692589879f, -0.638927817f,
          -4.39698792f, 2.18219829f},
         4,
         3,
         3,
         3},
        {"three erasures, D4 agrees with D3",
         [](V v) { return v.ecount == 3 && v.r[4] == v.r[3]; },
         {-5.0f, -2.49798369f, 5.0f, 4.25935602f, -0.213492259f, 2.22415423f, -3.57416248f, -5.0f},
         4,
         4,
         3,
         3},
        {"three erasures, D4 differs, reliable",
         [](V v) { return v.ecount == 3 && v.r[4] != v.r[3] && v.flag[4] == 0; },
         {-0.779518127f, 0.0224452019f, 5.0f, 3.61533403f, 3.03443909f, -5.0f, 1.96288025f, -5.0f},
         3,
         4,
         -1,
         0},
        {"three erasures, D4 differs, unreliable",
         [](V v) { return v.ecount == 3 && v.r[4] != v.r[3] && v.flag[4] == 1; },
         {-2.51915646f, -1.51255047f, -3.08690381f, 1.06662273f, -2.89918542f, 5.0f, -5.0f, -5.0f},
         1,
         4,
         -1,
         0},
        {"four erasures, unreliable",
         [](V v) { return v.ecount == 4 && v.flag[4] == 1; },
         {3.15639305f, 4.01375389f, 5.0f, -5.0f, 1.55251467f, 0.352342188f, 5.0f, -5.0f},
         1,
         4,
         -1,
         0},
    };

    const int j = 40; // a data position: 261 candidates
    const uint32_t p = 305 - j;
    for (const PathCase& pc : cases) {
        SCOPED_TRACE(pc.what);
        const Verdicts v = verdicts_of(pc.cv.data(), 261);
        // An assertion, not an expectation: if the vector does not show its case, the checks that
        // follow would say nothing about the path.
        ASSERT_TRUE(pc.fits(v)) << "the vector no longer shows this case";
        BlockTally t;
        Word cw{};
        cw[p] = 400; // no decoder yields this: shows whether the position was written
        decide_symbol(pc.cv.data(), j, mode.iidx_mn1, t, cw.data());
        // If the chosen decoder had not run, its -1 would turn into a huge unsigned value here and
        // the comparison would fail.
        EXPECT_EQ(cw[p], static_cast<uint32_t>(v.r[static_cast<size_t>(pc.value_of)]));
        EXPECT_EQ(t.n1, pc.list == 1 ? 1 : 0);
        EXPECT_EQ(t.n2, 0);
        EXPECT_EQ(t.n3, pc.list == 3 ? 1 : 0);
        EXPECT_EQ(t.n4, pc.list == 4 ? 1 : 0);
        if (pc.list == 1) {
            EXPECT_EQ(t.list1[0], p);
        }
        if (pc.list == 3) {
            EXPECT_EQ(t.list3[0], p);
        }
        if (pc.list == 4) {
            // List 4 entries carry D4's distance beside the position, because assemble_erasures
            // may have to rank them. The distance can be compared exactly since both sides come
            // from the same decoder on the same input.
            EXPECT_EQ(t.list4[0].pos, p);
            EXPECT_EQ(t.list4[0].dist, v.dist[4]);
        }
        std::array<int, 5> hist{};
        // With hist at -1 the expected histogram stays all zero, the state for a symbol that was
        // listed without being counted.
        if (pc.hist >= 0) hist[static_cast<size_t>(pc.hist)] = 1;
        EXPECT_EQ(t.hist, hist);
        EXPECT_EQ(t.changes, pc.changes);
    }
}

// Erasure decoders choose among rows 0..260 at data positions and 0..305 at check positions.
TEST_F(BlockDecode, CandidateCountFollowsThePosition) {
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        set_mode(m);
        float cv[kNumSub];
        // Row 300 lies outside the data range 0..260 but inside the check range 0..305, so the
        // same vector has to be decided differently on the two sides of the boundary.
        vector_of(300, cv);
        cv[2] = 7.0f; // one erasure forces the erasure decoders
        // The last vector whose code-word entry is still iidx_mn1. The next vector lands at
        // iidx_mn1 - 1, the first check position in reception order.
        const int last_data = 305 - mode.iidx_mn1;
        BlockTally td;
        Word cw{};
        decide_symbol(cv, last_data, mode.iidx_mn1, td, cw.data());
        EXPECT_NE(cw[static_cast<size_t>(305 - last_data)], 300u);
        EXPECT_LT(cw[static_cast<size_t>(305 - last_data)], 261u);
        // A separate tally, so that the histogram checked below holds the check position's
        // decision alone.
        BlockTally tc;
        decide_symbol(cv, last_data + 1, mode.iidx_mn1, tc, cw.data());
        EXPECT_EQ(cw[static_cast<size_t>(305 - last_data - 1)], 300u);
        // The single erased value counts as one change once the decoders agree, hence slot 1.
        EXPECT_EQ(tc.hist, (std::array<int, 5>{0, 1, 0, 0, 0}));
    }
}

// A symbol the inner decoders cannot trust keeps the previous block's value in the code word;
// the received copy shows it, the outer decoder corrects it.
TEST_F(BlockDecode, UntrustedSymbolKeepsThePreviousBlocksValue) {
    const Word a = make_word(7);
    const Word b = make_word(8);
    // The same word is passed to both calls below. What the first block leaves in it is what an
    // undecided position of the second block still holds.
    Word c{};
    auto out = std::make_unique<BlockOutcome>();
    decode_block_vectors(clean_vectors(a).data(), c.data(), mode, *out);
    ASSERT_TRUE(out->accepted);

    Vecs v = clean_vectors(b);
    const int j = 3;
    const size_t p = 305 - j;
    // The two blocks must differ at this position, or a kept old value would look the same as a
    // correct new one.
    ASSERT_NE(a[p], b[p]);
    // Five erased sub-carriers are one more than the largest erasure decoder can hold, so the
    // position goes to list 1 and is not written.
    for (int k = 0; k < 5; ++k) v[j][static_cast<size_t>(k)] = 8.0f;
    decode_block_vectors(v.data(), c.data(), mode, *out);
    EXPECT_EQ(out->tally.n1, 1);
    EXPECT_EQ(out->tally.list1[0], p);
    EXPECT_EQ(out->n, 1);
    // The received copy is taken before the outer correction, so it shows block a's value at entry
    // 302, while the corrected copy and c show block b's.
    EXPECT_EQ(out->received[j], a[p]);
    EXPECT_EQ(out->oc, 1);
    EXPECT_TRUE(out->accepted);
    EXPECT_EQ(out->corrected[j], b[p]);
    EXPECT_EQ(c, b);
    EXPECT_EQ(out->tally.hist[4], 0);
}

// Acceptance: oc <= n + (k1 - n) / 2 with n <= k1; beyond the code's reach the decoder returns a
// far word and the block is refused, keeping the received data.
TEST_F(BlockDecode, AcceptanceRule) {
    // With k1 = 32 in mode 0, 16 errors and no erasures sit on the bound 0 + 16, and 17 are
    // refused. Two erasures leave room for (32 - 2) / 2 = 15 errors, giving a bound of 17. The
    // case with 33 erasures exceeds k1 by one.
    struct Case {
        int mode, erased, errors;
        bool accepted;
    };
    const Case cases[] = {
        {0, 0, 16, true},  {0, 2, 15, true},   {0, 0, 17, false}, {0, 2, 16, false},
        {1, 10, 27, true}, {1, 10, 28, false}, {0, 33, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SCOPED_TRACE(c.erased);
        SCOPED_TRACE(c.errors);
        set_mode(c.mode);
        const uint32_t seed = 500u + static_cast<uint32_t>(c.erased * 31 + c.errors);
        SCOPED_TRACE(seed);
        const Word w = make_word(seed);
        Vecs v = clean_vectors(w);
        // The word starts out correct and is then spoiled at the erased positions, standing in for
        // what an earlier block would have left there.
        Word cw = w;
        for (int e = 0; e < c.erased; ++e) {
            // Erased vectors are 2, 5, 8 and so on, up to 98 for 33 of them. Errors start at 150,
            // so a position is not hit twice and the expected oc is the plain sum of both counts.
            const int j = 2 + 3 * e;
            for (int k = 0; k < 5; ++k) v[static_cast<size_t>(j)][static_cast<size_t>(k)] = -9.0f;
            // Adding 1 modulo 261 gives a value that is wrong but still a data value; 260 wraps to
            // 0. Since the inner decoder leaves this position alone, the outer decoder has to
            // change it, and it counts in oc.
            cw[static_cast<size_t>(305 - j)] = (w[static_cast<size_t>(305 - j)] + 1) % 261;
        }
        for (int f = 0; f < c.errors; ++f) {
            const int j = 150 + 2 * f;
            // The replacement is a perfect vector of another data symbol. The inner decoder reads
            // it without changes and lists nothing, so the outer decoder meets an error whose
            // place it does not know.
            vector_of((w[static_cast<size_t>(305 - j)] + 5) % 261,
                      v[static_cast<size_t>(j)].data());
        }
        auto out = std::make_unique<BlockOutcome>();
        const char block_flag = decode_block_vectors(v.data(), cw.data(), mode, *out);
        EXPECT_EQ(out->n, c.erased);
        EXPECT_EQ(out->accepted, c.accepted) << "oc " << out->oc;
        EXPECT_EQ(block_flag, c.accepted ? '+' : '-');
        if (c.accepted) {
            // oc counts erased positions as well as errors, because the values left at the erased
            // positions were made wrong above. With 2 erasures and 15 errors it is 17.
            EXPECT_EQ(out->oc, c.erased + c.errors);
            // At the code's reach oc sits exactly on the acceptance bound.
            if (c.errors == (mode.k1 - c.erased) / 2) {
                EXPECT_EQ(out->oc, c.erased + (mode.k1 - c.erased) / 2);
            }
            EXPECT_EQ(cw, w);
        }
        if (c.erased > mode.k1) {
            // More erasures than check symbols is reported as -2 instead of a number of
            // corrections.
            EXPECT_EQ(out->oc, -2);
        }
        // The data handed on is the received copy when refused.
        const int j = 150;
        // Vector 150 is the first error position. When a block with errors is refused, the wrong
        // value must come through unchanged; in the case with erasures alone, vector 150 was not
        // disturbed and keeps its true value.
        const uint16_t want = static_cast<uint16_t>(
            (c.errors > 0 && !c.accepted) ? (w[static_cast<size_t>(305 - j)] + 5) % 261
                                          : w[static_cast<size_t>(305 - j)]);
        const auto& data = out->accepted ? out->corrected : out->received;
        EXPECT_EQ(data[j], want);
        EXPECT_EQ(out->tally.hist[4], 0);
    }
}

// List assembly on prepared lists: list 1 whole, list 2 up to k1, lists 3 and 4 up to L.
TEST_F(BlockDecode, ErasureListAssembly) {
    // n1 to n3 are list lengths, filled with made-up entries; list 4 is spelled out because its
    // distances decide which entries survive. L is k1 less the mode's error margin, which gives 24
    // in mode 0.
    struct Case {
        const char* what;
        int mode, n1, n2, n3;
        std::vector<float> d4;      // distances of list 4, positions 200, 201, ...
        std::vector<uint32_t> tail; // expected entries after lists 1..3
        int n;
    };
    // Room left decides each result. In mode 0, 10 + 30 entries stop at 32, which is past L, so
    // list 3 adds nothing; 10 + 5 + 20 stop at 24. With 22 taken, list 4 has two places: one pass
    // turns 0.1, 0.9, 0.5 into 0.9, 0.5, 0.1 and keeps 201 and 202. With 21 taken its three
    // entries fit and stay unsorted.
    const Case cases[] = {
        {"list 1 passed whole beyond k1", 0, 40, 5, 5, {1.0f, 2.0f}, {}, 40},
        {"list 2 cut at k1", 0, 10, 30, 5, {}, {}, 32},
        {"list 3 cut at L", 0, 10, 5, 20, {}, {}, 24},
        {"list 3 cut at L in mode 3", 3, 100, 50, 30, {}, {}, 166},
        {"list 4 of 3 fits: kept in order", 0, 21, 0, 0, {0.1f, 0.9f, 0.5f}, {200, 201, 202}, 24},
        {"list 4 of 3 cut: one gap-1 pass first", 0, 22, 0, 0, {0.1f, 0.9f, 0.5f}, {201, 202}, 24},
        {"list 4 of 2 cut", 0, 23, 0, 0, {0.3f, 0.7f}, {201}, 24},
        {"list 4 of 1 never sorted", 0, 23, 0, 0, {0.3f}, {200}, 24},
        {"list 4 sorted largest first",
         1,
         40,
         0,
         8,
         {0.5f, 2.5f, 1.5f, 3.5f, 0.25f, 4.5f, 2.0f},
         {205, 203, 201, 206},
         52},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_mode(c.mode);
        BlockTally t;
        // Runs on through the three lists, so their entries are distinct, and the offsets 1000 and
        // 2000 tell which list an entry came from. These are labels for the comparison, not real
        // code-word positions.
        uint32_t next = 0;
        for (int i = 0; i < c.n1; ++i) t.list1[static_cast<size_t>(t.n1++)] = next++;
        for (int i = 0; i < c.n2; ++i) t.list2[static_cast<size_t>(t.n2++)] = 1000 + next++;
        for (int i = 0; i < c.n3; ++i) t.list3[static_cast<size_t>(t.n3++)] = 2000 + next++;
        for (size_t i = 0; i < c.d4.size(); ++i)
            t.list4[static_cast<size_t>(t.n4++)] = {static_cast<uint32_t>(200 + i), c.d4[i]};
        uint32_t list[kCodeLen];
        const int n = assemble_erasures(t, mode.k1, mode.mode, list);
        // Must hold before the comparison below, which reads n entries from list.
        ASSERT_EQ(n, c.n);
        // The limit that leaves part of the outer code's power for errors the inner decoder did
        // not mark. Lists 3 and 4 respect it; lists 1 and 2 may go past it.
        const int lim = mode.k1 - err_margin[static_cast<size_t>(mode.mode)];
        std::vector<uint32_t> want;
        for (int i = 0; i < c.n1; ++i) want.push_back(t.list1[static_cast<size_t>(i)]);
        for (int i = 0; i < c.n2 && static_cast<int>(want.size()) < mode.k1; ++i)
            want.push_back(t.list2[static_cast<size_t>(i)]);
        // The size tested includes what lists 1 and 2 already put in, so a want that has reached
        // lim takes nothing from list 3.
        for (int i = 0; i < c.n3 && static_cast<int>(want.size()) < lim; ++i)
            want.push_back(t.list3[static_cast<size_t>(i)]);
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(std::vector<uint32_t>(list, list + n), want);
    }
}

// Sorts random distances of several lengths, then checks three things: the order, that no entry
// was lost or doubled, and that each distance still belongs to its position.
TEST(SortErasures, LargestFirstAndAPermutation) {
    const uint32_t seed = 4242;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 10.0f);
    // Several sizes lie at or next to 4, 13, 40 and 121, terms of the 3h + 1 gap series known from
    // Shell sort, where a pass with a larger gap begins to matter. 306 is the length of a whole
    // code word.
    for (int n : {2, 3, 4, 12, 13, 39, 40, 41, 120, 121, 122, 306}) {
        SCOPED_TRACE(n);
        std::vector<ErasureEntry> e(static_cast<size_t>(n));
        // The position is the entry's original index, which lets the checks below find its
        // distance again in the unsorted copy e.
        for (int i = 0; i < n; ++i) e[static_cast<size_t>(i)] = {static_cast<uint32_t>(i), d(rng)};
        std::vector<ErasureEntry> s = e;
        sort_erasures(s.data(), n);
        for (int i = 1; i < n; ++i)
            EXPECT_GE(s[static_cast<size_t>(i - 1)].dist, s[static_cast<size_t>(i)].dist);
        std::vector<bool> seen(static_cast<size_t>(n), false);
        for (const ErasureEntry& x : s) {
            // Guards the indexing of seen and e that follows. With n entries in range and no
            // repeats, the result is a permutation.
            ASSERT_LT(x.pos, static_cast<uint32_t>(n));
            EXPECT_FALSE(seen[x.pos]);
            seen[x.pos] = true;
            EXPECT_EQ(x.dist, e[x.pos].dist);
        }
    }
    // Equal distances do not move past each other in the final pass.
    ErasureEntry tie[3] = {{5, 1.0f}, {6, 1.0f}, {7, 2.0f}};
    // Entry 7 has the largest distance and moves to the front past both others, while 5 and 6,
    // equal at 1.0, keep their order.
    sort_erasures(tie, 3);
    EXPECT_EQ(tie[0].pos, 7u);
    EXPECT_EQ(tie[1].pos, 5u);
    EXPECT_EQ(tie[2].pos, 6u);
}

// Fixes the report's layout to the character, so a change of a width or a separator shows up here.
// The outcome is filled by hand and no decoding takes place.
TEST(BlockReport, LineAndHeaderAreExact) {
    auto out = std::make_unique<BlockOutcome>();
    out->tally.n1 = 3;
    out->tally.n2 = 4;
    out->tally.n3 = 15;
    out->tally.n4 = 126;
    out->tally.changes = 1234;
    out->tally.hist = {300, 1, 2, 3, 0};
    out->oc = -2;
    // Put together field by field to show the widths: three characters for the block number, four
    // for the changes, three plus a letter for each list count, three for oc and four for each
    // histogram slot.
    EXPECT_EQ(block_line(7, *out), std::string("  7") + "    " + "1234" + "   " + "  3h" + "  " +
                                       "  4s" + "  " + " 15t" + "  " + "126f" + "    " + " -2" +
                                       " " + " || " + " 300" + "   1" + "   2" + "   3" + "   0");
    out->oc = 17;
    // One digit in place of four shows that the changes are right-aligned, while block number 123
    // fills its field with no leading space.
    out->tally.changes = 5;
    EXPECT_EQ(block_line(123, *out),
              "123       5     3h    4s   15t  126f     17  ||  300   1   2   3   0");
    // The block loop test starts its expected report with this same constant, so it would follow a
    // changed header without noticing; the text itself is pinned here.
    EXPECT_STREQ(block_report_header,
                 "Block inner  |      outer code      | outer   |       inner code\n"
                 "  #   code   |       erasures       | code    |         changes\n"
                 "      changes|1st   2nd   3rd   4th | changes |    0   1   2   3   4\n"
                 "----  ------ |---   ---   ---   --- |   ---   |  --- --- --- --- ---\n");
}

} // namespace
