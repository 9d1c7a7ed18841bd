// Symbol decisions, erasure lists, outer decoding with its acceptance rule, and the report line,
// on synthetic received vectors (rows of the channel-word table, perturbed).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <vector>

#include "blocks/blocks.h"
#include "coding/decode1.h"
#include "coding/decode2.h"
#include "coding/mode.h"
#include "driver/run_state.h"

using namespace tolvane;

namespace {

using Word = std::array<uint32_t, kCodeLen>;
using Vecs = std::vector<std::array<float, kNumSub>>;

void set_mode(int m) {
    ec_mode = m;
    k1 = kx[m];
    t1 = k1 / 2;
    iidx_mn1 = iidx_mnx[m];
}

// A code word of the current mode with data values 0..260 drawn from `seed`.
Word make_word(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> d(0, 260);
    Word w{};
    for (int p = kCodeLen - 1; p >= k1; --p) w[static_cast<size_t>(p)] = d(rng);
    encode1(w.data(), k1);
    return w;
}

Vecs clean_vectors(const Word& w) {
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* row = channel_word(w[static_cast<size_t>(kCodeLen - 1 - j)]);
        std::copy(row, row + kNumSub, v[static_cast<size_t>(j)].begin());
    }
    return v;
}

void vector_of(uint32_t value, float* cv) {
    const float* row = channel_word(value);
    std::copy(row, row + kNumSub, cv);
}

// Moves one level of sub-carrier k by one step, staying within -4..4.
void nudge(float* cv, int k) {
    cv[k] += (cv[k] >= 4.0f) ? -1.0f : 1.0f;
}

struct Fixture : ::testing::Test {
    void SetUp() override {
        reset_run_state();
        init_code2();
        set_mode(0);
    }
    void TearDown() override { reset_run_state(); }
};

using BlockDecode = Fixture;

TEST_F(BlockDecode, CleanBlockInEveryMode) {
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        set_mode(m);
        const uint32_t seed = 1000u + static_cast<uint32_t>(m);
        SCOPED_TRACE(seed);
        const Word w = make_word(seed);
        const Vecs v = clean_vectors(w);
        Word c{};
        auto out = std::make_unique<BlockOutcome>();
        ilc = '?';
        decode_block_vectors(v.data(), c.data(), *out);
        EXPECT_EQ(c, w);
        EXPECT_EQ(out->tally.changes, 0);
        EXPECT_EQ(out->tally.hist, (std::array<int, 5>{306, 0, 0, 0, 0}));
        EXPECT_EQ(out->n, 0);
        EXPECT_EQ(out->oc, 0);
        EXPECT_TRUE(out->accepted);
        EXPECT_EQ(ilc, '+');
        ASSERT_EQ(out->ndata, 306 - k1);
        for (int i = 0; i < out->ndata; ++i) {
            EXPECT_EQ(out->received[static_cast<size_t>(i)], w[static_cast<size_t>(305 - i)]);
            EXPECT_EQ(out->corrected[static_cast<size_t>(i)], w[static_cast<size_t>(305 - i)]);
        }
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
        int nnudge; // sub-carriers moved by one level (from sub-carrier 7 down)
        int list;   // erasure list the position lands in, 0 = none
        bool writes;
        std::array<int, 5> hist;
        int changes;
    };
    const Case cases[] = {
        {"clean", 0, 0, 0, true, {1, 0, 0, 0, 0}, 0},
        {"one level off: D2 and D3 confirm, one change", 0, 1, 0, true, {0, 1, 0, 0, 0}, 1},
        {"two levels off: agreement at 3", 0, 2, 0, true, {0, 0, 1, 0, 0}, 2},
        {"one erased value: D1 then D2 agree, D3 confirms", 1, 0, 0, true, {0, 1, 0, 0, 0}, 1},
        {"four erased values: reliable 4-erasure decoding", 4, 0, 2, true, {0, 0, 0, 0, 0}, 0},
        {"five erased values: untrusted, word kept", 5, 0, 1, false, {0, 0, 0, 0, 0}, 0},
        {"eight erased values", 8, 0, 1, false, {0, 0, 0, 0, 0}, 0},
    };
    const int j = 40;
    const uint32_t p = 305 - j;
    const uint32_t truth = 123;
    const uint32_t stale = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float cv[kNumSub];
        vector_of(truth, cv);
        for (int k = 0; k < c.nerase; ++k) cv[k] = (k % 2) ? -6.0f : 4.5f;
        for (int k = 0; k < c.nnudge; ++k) nudge(cv, 7 - k);
        BlockTally t;
        Word cw{};
        cw[p] = stale;
        decide_symbol(cv, j, t, cw.data());
        EXPECT_EQ(cw[p], c.writes ? truth : stale);
        EXPECT_EQ(t.hist, c.hist);
        EXPECT_EQ(t.changes, c.changes);
        EXPECT_EQ(t.n1, c.list == 1 ? 1 : 0);
        EXPECT_EQ(t.n2, c.list == 2 ? 1 : 0);
        EXPECT_EQ(t.n3, 0);
        EXPECT_EQ(t.n4, 0);
        if (c.list == 1) {
            EXPECT_EQ(t.list1[0], p);
        }
        if (c.list == 2) {
            EXPECT_EQ(t.list2[0], p);
        }
    }
}

// Erasure decoders choose among rows 0..260 at data positions and 0..305 at check positions.
TEST_F(BlockDecode, CandidateCountFollowsThePosition) {
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(m);
        set_mode(m);
        float cv[kNumSub];
        vector_of(300, cv);
        cv[2] = 7.0f; // one erasure forces the erasure decoders
        const int last_data = 305 - iidx_mn1;
        BlockTally td;
        Word cw{};
        decide_symbol(cv, last_data, td, cw.data());
        EXPECT_NE(cw[static_cast<size_t>(305 - last_data)], 300u);
        EXPECT_LT(cw[static_cast<size_t>(305 - last_data)], 261u);
        BlockTally tc;
        decide_symbol(cv, last_data + 1, tc, cw.data());
        EXPECT_EQ(cw[static_cast<size_t>(305 - last_data - 1)], 300u);
        EXPECT_EQ(tc.hist, (std::array<int, 5>{0, 1, 0, 0, 0}));
    }
}

// A symbol the inner decoders cannot trust keeps the previous block's value in the code word;
// the received copy shows it, the outer decoder corrects it.
TEST_F(BlockDecode, UntrustedSymbolKeepsThePreviousBlocksValue) {
    const Word a = make_word(7);
    const Word b = make_word(8);
    Word c{};
    auto out = std::make_unique<BlockOutcome>();
    decode_block_vectors(clean_vectors(a).data(), c.data(), *out);
    ASSERT_TRUE(out->accepted);

    Vecs v = clean_vectors(b);
    const int j = 3;
    const size_t p = 305 - j;
    ASSERT_NE(a[p], b[p]);
    for (int k = 0; k < 5; ++k) v[j][static_cast<size_t>(k)] = 8.0f;
    decode_block_vectors(v.data(), c.data(), *out);
    EXPECT_EQ(out->tally.n1, 1);
    EXPECT_EQ(out->tally.list1[0], p);
    EXPECT_EQ(out->n, 1);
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
        Word cw = w;
        for (int e = 0; e < c.erased; ++e) {
            const int j = 2 + 3 * e;
            for (int k = 0; k < 5; ++k) v[static_cast<size_t>(j)][static_cast<size_t>(k)] = -9.0f;
            cw[static_cast<size_t>(305 - j)] = (w[static_cast<size_t>(305 - j)] + 1) % 261;
        }
        for (int f = 0; f < c.errors; ++f) {
            const int j = 150 + 2 * f;
            vector_of((w[static_cast<size_t>(305 - j)] + 5) % 261,
                      v[static_cast<size_t>(j)].data());
        }
        auto out = std::make_unique<BlockOutcome>();
        decode_block_vectors(v.data(), cw.data(), *out);
        EXPECT_EQ(out->n, c.erased);
        EXPECT_EQ(out->accepted, c.accepted) << "oc " << out->oc;
        EXPECT_EQ(ilc, c.accepted ? '+' : '-');
        if (c.accepted) {
            EXPECT_EQ(out->oc, c.erased + c.errors);
            // At the code's reach oc sits exactly on the acceptance bound.
            if (c.errors == (k1 - c.erased) / 2) {
                EXPECT_EQ(out->oc, c.erased + (k1 - c.erased) / 2);
            }
            EXPECT_EQ(cw, w);
        }
        if (c.erased > k1) {
            EXPECT_EQ(out->oc, -2);
        }
        // The data handed on is the received copy when refused.
        const int j = 150;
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
    struct Case {
        const char* what;
        int mode, n1, n2, n3;
        std::vector<float> d4;      // distances of list 4, positions 200, 201, ...
        std::vector<uint32_t> tail; // expected entries after lists 1..3
        int n;
    };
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
        uint32_t next = 0;
        for (int i = 0; i < c.n1; ++i) t.list1[static_cast<size_t>(t.n1++)] = next++;
        for (int i = 0; i < c.n2; ++i) t.list2[static_cast<size_t>(t.n2++)] = 1000 + next++;
        for (int i = 0; i < c.n3; ++i) t.list3[static_cast<size_t>(t.n3++)] = 2000 + next++;
        for (size_t i = 0; i < c.d4.size(); ++i)
            t.list4[static_cast<size_t>(t.n4++)] = {static_cast<uint32_t>(200 + i), c.d4[i]};
        uint32_t list[kCodeLen];
        const int n = assemble_erasures(t, k1, ec_mode, list);
        ASSERT_EQ(n, c.n);
        const int lim = k1 - err_margin[static_cast<size_t>(ec_mode)];
        std::vector<uint32_t> want;
        for (int i = 0; i < c.n1; ++i) want.push_back(t.list1[static_cast<size_t>(i)]);
        for (int i = 0; i < c.n2 && static_cast<int>(want.size()) < k1; ++i)
            want.push_back(t.list2[static_cast<size_t>(i)]);
        for (int i = 0; i < c.n3 && static_cast<int>(want.size()) < lim; ++i)
            want.push_back(t.list3[static_cast<size_t>(i)]);
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(std::vector<uint32_t>(list, list + n), want);
    }
}

TEST(SortErasures, LargestFirstAndAPermutation) {
    const uint32_t seed = 4242;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 10.0f);
    for (int n : {2, 3, 4, 12, 13, 39, 40, 41, 120, 121, 122, 306}) {
        SCOPED_TRACE(n);
        std::vector<ErasureEntry> e(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) e[static_cast<size_t>(i)] = {static_cast<uint32_t>(i), d(rng)};
        std::vector<ErasureEntry> s = e;
        sort_erasures(s.data(), n);
        for (int i = 1; i < n; ++i)
            EXPECT_GE(s[static_cast<size_t>(i - 1)].dist, s[static_cast<size_t>(i)].dist);
        std::vector<bool> seen(static_cast<size_t>(n), false);
        for (const ErasureEntry& x : s) {
            ASSERT_LT(x.pos, static_cast<uint32_t>(n));
            EXPECT_FALSE(seen[x.pos]);
            seen[x.pos] = true;
            EXPECT_EQ(x.dist, e[x.pos].dist);
        }
    }
    // Equal distances do not move past each other in the final pass.
    ErasureEntry tie[3] = {{5, 1.0f}, {6, 1.0f}, {7, 2.0f}};
    sort_erasures(tie, 3);
    EXPECT_EQ(tie[0].pos, 7u);
    EXPECT_EQ(tie[1].pos, 5u);
    EXPECT_EQ(tie[2].pos, 6u);
}

TEST(BlockReport, LineAndHeaderAreExact) {
    auto out = std::make_unique<BlockOutcome>();
    out->tally.n1 = 3;
    out->tally.n2 = 4;
    out->tally.n3 = 15;
    out->tally.n4 = 126;
    out->tally.changes = 1234;
    out->tally.hist = {300, 1, 2, 3, 0};
    out->oc = -2;
    EXPECT_EQ(block_line(7, *out), std::string("  7") + "    " + "1234" + "   " + "  3h" + "  " +
                                       "  4s" + "  " + " 15t" + "  " + "126f" + "    " + " -2" +
                                       " " + " || " + " 300" + "   1" + "   2" + "   3" + "   0");
    out->oc = 17;
    out->tally.changes = 5;
    EXPECT_EQ(block_line(123, *out),
              "123       5     3h    4s   15t  126f     17  ||  300   1   2   3   0");
    EXPECT_STREQ(block_report_header,
                 "Block inner  |      outer code      | outer   |       inner code\n"
                 "  #   code   |       erasures       | code    |         changes\n"
                 "      changes|1st   2nd   3rd   4th | changes |    0   1   2   3   4\n"
                 "----  ------ |---   ---   ---   --- |   ---   |  --- --- --- --- ---\n");
}

} // namespace
