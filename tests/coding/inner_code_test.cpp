// Inner code over GF(9): field tables, channel words, look-up, algebraic and hard-decision
// decoding, erasure decoders and the mode identification decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "coding/inner_code.h"

namespace tolvane {
namespace {

// Independent GF(9) arithmetic on polynomial digits, for checking the tables.
int ref_add(int a, int b) {
    return (a % 3 + b % 3) % 3 + 3 * ((a / 3 + b / 3) % 3);
}
int ref_mul(int a, int b) {
    // Multiply a0 + a1 x by b0 + b1 x and reduce x^2 = 1 + 2x, by repeated shifting.
    int acc = 0, shifted = a;
    for (int d = 0; d < 2; ++d) {
        const int coef = d == 0 ? b % 3 : b / 3;
        for (int c = 0; c < coef; ++c) acc = ref_add(acc, shifted);
        // shifted *= x: (s0 + s1 x) x = s1 + (s0 + 2 s1) x
        const int s0 = shifted % 3, s1 = shifted / 3;
        shifted = s1 % 3 + 3 * ((s0 + 2 * s1) % 3);
    }
    return acc;
}

// Evaluates the word (symbols, positions 0..7) at alpha^i.
int eval9(const uint32_t* s, int i) {
    int acc = 0;
    for (int k = 7; k >= 0; --k)
        acc = gf9add[gf9mul[acc * 9 + expa2[i % 8]] * 9 + static_cast<int>(s[k])];
    return acc;
}

void row_symbols(int j, uint32_t* s) {
    for (int k = 0; k < 8; ++k) s[k] = static_cast<uint32_t>(code2_vectors[j][k] + 4.0f);
}

TEST(Gf9Tables, AgreeWithPolynomialArithmetic) {
    for (int a = 0; a < 9; ++a)
        for (int b = 0; b < 9; ++b) {
            EXPECT_EQ(gf9add[a * 9 + b], ref_add(a, b)) << a << "+" << b;
            EXPECT_EQ(gf9mul[a * 9 + b], ref_mul(a, b)) << a << "*" << b;
        }
    struct Case {
        int a, b, sum, prod;
    };
    // Worked values: 1 + 1 = 2, 3 + 3 = 6, 4 + 5 = 6, 3 * 3 = 7, 3 * 4 = 1, 2 * 2 = 1, 8 * 8 = 5.
    const Case cases[] = {{1, 1, 2, -1}, {3, 3, 6, 7},  {4, 5, 6, -1},
                          {3, 4, -1, 1}, {2, 2, -1, 1}, {8, 8, -1, 5}};
    for (const Case& c : cases) {
        if (c.sum >= 0) {
            EXPECT_EQ(gf9add[c.a * 9 + c.b], c.sum);
        }
        if (c.prod >= 0) {
            EXPECT_EQ(gf9mul[c.a * 9 + c.b], c.prod);
        }
    }
    const int addi[9] = {0, 2, 1, 6, 8, 7, 3, 5, 4};
    const int inv[9] = {0, 1, 2, 4, 3, 7, 8, 5, 6};
    const int ex[9] = {1, 3, 7, 8, 2, 6, 5, 4, 1};
    const int inva[9] = {0, 4, 5, 6, 2, 8, 7, 3, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(gf9addi[i], addi[i]);
        EXPECT_EQ(inve2[i], inv[i]);
        EXPECT_EQ(expa2[i], ex[i]);
        EXPECT_EQ(inva2[i], inva[i]);
    }
}

TEST(Code2Tables, EveryRowIsACodeWordOfTheSystematicEncoder) {
    int nonzero_other = 0;
    for (int j = 0; j < kCode2Rows; ++j) {
        uint32_t s[8];
        row_symbols(j, s);
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(eval9(s, i), 0) << "row " << j << " alpha^" << i;
        for (int i : {0, 5, 6, 7}) nonzero_other += eval9(s, i) != 0;
        int32_t chk[4] = {-9, -9, -9, -9};
        ASSERT_EQ(encode_inner(chk, s + 4), 0);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(chk[i], static_cast<int32_t>(s[i])) << "row " << j;
        // rgm2 is its own inverse: applied to the check symbols it gives the information back.
        int32_t info[4] = {};
        ASSERT_EQ(encode_inner(info, s), 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(info[i], static_cast<int32_t>(s[4 + i])) << "row " << j;
        for (int k = 4; k < 8; ++k) EXPECT_EQ(s[k] % 2, 0u) << "information symbols are even";
    }
    EXPECT_GT(nonzero_other, 0); // the other powers are not zeros of the code
}

TEST(Code2Tables, Encode2Cases) {
    struct Case {
        uint32_t info[4];
        int ret;
        int32_t chk[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 8}, 0, {6, 8, 1, 3}}, // row 1
        {{2, 2, 0, 0}, 0, {8, 2, 6, 3}}, // row 48
        {{0, 0, 0, 0}, 0, {0, 0, 0, 0}}, // row 0
        {{9, 0, 0, 0}, -1, {-7, -7, -7, -7}}, {{0, 9, 0, 0}, -1, {-7, -7, -7, -7}},
        {{0, 0, 9, 0}, -1, {-7, -7, -7, -7}}, {{0, 0, 0, 0xFFFFFFFFu}, -1, {-7, -7, -7, -7}},
    };
    for (const Case& c : cases) {
        int32_t chk[4] = {-7, -7, -7, -7};
        EXPECT_EQ(encode_inner(chk, c.info), c.ret);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(chk[i], c.chk[i]);
    }
    uint32_t s[8];
    row_symbols(48, s);
    const uint32_t want48[8] = {8, 2, 6, 3, 2, 2, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(s[k], want48[k]);
}

TEST(Code2Tables, StoredThresholdsFollowTheDistanceRule) {
    // Smallest squared distance between two of the first 306 rows over each pattern's kept
    // positions; entry 13 of the two-position table is stored as 3 instead of 9.
    std::vector<std::array<int, 8>> diff;
    int overall = 1 << 30, first56 = 1 << 30;
    for (int a = 0; a < 306; ++a)
        for (int b = a + 1; b < 306; ++b) {
            std::array<int, 8> d{};
            int s = 0;
            for (int k = 0; k < 8; ++k) {
                const int e = static_cast<int>(code2_vectors[a][k] - code2_vectors[b][k]);
                d[k] = e * e;
                s += d[k];
            }
            diff.push_back(d);
            overall = std::min(overall, s);
            if (b < 56) first56 = std::min(first56, s);
        }
    EXPECT_EQ(overall, 11);
    EXPECT_EQ(first56, 11);
    auto rule = [&](uint16_t mask) {
        int best = 1 << 30;
        for (const auto& d : diff) {
            int s = 0;
            for (int k = 0; k < 8; ++k)
                if (!(mask & (1u << k))) s += d[k];
            best = std::min(best, s);
        }
        return static_cast<float>(best);
    };
    for (int q = 0; q < 8; ++q) EXPECT_EQ(code2_comb1edthld_sq[q], rule(code2_comb1em[q])) << q;
    for (int q = 0; q < 28; ++q) {
        if (q == 13) {
            EXPECT_EQ(rule(code2_comb2em[q]), 9.0f);
            EXPECT_EQ(code2_comb2edthld_sq[q], 3.0f);
        } else {
            EXPECT_EQ(code2_comb2edthld_sq[q], rule(code2_comb2em[q])) << q;
        }
    }
    for (int q = 0; q < 56; ++q) EXPECT_EQ(code2_comb3edthld_sq[q], rule(code2_comb3em[q])) << q;
    for (int q = 0; q < 70; ++q) EXPECT_EQ(code2_comb4edthld_sq[q], rule(code2_comb4em[q])) << q;
}

TEST(Code2Tables, PatternsAreTheLexicographicSubsets) {
    auto check = [](const auto& pos, const auto& mask, int K) {
        int n = 0;
        for (unsigned m = 0; m < 256; ++m) n += std::popcount(m) == K;
        ASSERT_EQ(static_cast<int>(mask.size()), n);
        for (size_t q = 0; q < mask.size(); ++q) {
            uint16_t mm = 0;
            for (int i = 0; i < K; ++i) {
                if (i > 0) {
                    EXPECT_LT(pos[q * K + i - 1], pos[q * K + i]);
                }
                mm = static_cast<uint16_t>(mm | (1u << pos[q * K + i]));
            }
            EXPECT_EQ(mm, mask[q]);
            if (q > 0) { // lexicographic order of the position lists
                bool less = false;
                for (int i = 0; i < K; ++i)
                    if (pos[(q - 1) * K + i] != pos[q * K + i]) {
                        less = pos[(q - 1) * K + i] < pos[q * K + i];
                        break;
                    }
                EXPECT_TRUE(less) << q;
            }
        }
    };
    check(code2_comb1e, code2_comb1em, 1);
    check(code2_comb2e, code2_comb2em, 2);
    check(code2_comb3e, code2_comb3em, 3);
    check(code2_comb4e, code2_comb4em, 4);
}

TEST(Code2Tables, ThresholdsAreHalfDistances) {
    EXPECT_NEAR(code2_comb2edthld[13], 0.8660254f, 1e-6f);
    for (int q = 0; q < 3; ++q) EXPECT_EQ(code2_comb2edthld[q], 1.5f);
    EXPECT_NEAR(code2_comb1edthld[0], 1.5811388f, 1e-6f);
    EXPECT_NEAR(code2_comb1edthld[4], 1.3228757f, 1e-6f);
    EXPECT_EQ(code2_comb3edthld[0], static_cast<float>(std::sqrt(8.0) * 0.5));
    EXPECT_EQ(code2_comb4edthld[2], 0.5f);
    EXPECT_EQ(code2_comb4edthld[69], 0.5f);
}

// The compile-time thresholds equal the half roots taken at run time in double precision.
TEST(Code2Tables, ThresholdsMatchHalfRootsComputedAtRunTime) {
    auto check = [](const auto& thr, const auto& squared, const char* name) {
        ASSERT_EQ(thr.size(), squared.size());
        for (size_t q = 0; q < thr.size(); ++q) {
            const double sq = static_cast<double>(squared[q]);
            EXPECT_EQ(thr[q], static_cast<float>(std::sqrt(sq) * 0.5)) << name << " " << q;
        }
    };
    check(code2_comb1edthld, code2_comb1edthld_sq, "comb1");
    check(code2_comb2edthld, code2_comb2edthld_sq, "comb2");
    check(code2_comb3edthld, code2_comb3edthld_sq, "comb3");
    check(code2_comb4edthld, code2_comb4edthld_sq, "comb4");
}

TEST(Code2Tables, LookUpFindsEveryRowAndNothingElse) {
    std::vector<bool> is_word(43046721, false);
    for (int j = 0; j < kCode2Rows; ++j) {
        uint32_t s[8];
        row_symbols(j, s);
        const uint32_t n = channel_symbol_number(s, s + 4);
        uint32_t direct = 0, p = 1;
        for (int k = 0; k < 8; ++k, p *= 9) direct += s[k] * p;
        EXPECT_EQ(n, direct);
        EXPECT_EQ(channel_word_row(n), j);
        is_word[n] = true;
    }
    for (uint32_t n : {1u, 30206u, 30208u, 43046719u, 43046721u, 0xFFFFFFFFu})
        EXPECT_EQ(channel_word_row(n), n < is_word.size() && is_word[n] ? 0 : -1) << n;
    EXPECT_EQ(code2_srt_sym_num[306], 43046720u);
    EXPECT_EQ(code2_srt_sym_num_idx[306], 15);
    EXPECT_EQ(channel_word(306), code2_vectors[306]);
    EXPECT_EQ(channel_word(0), code2_vectors[0]);
    EXPECT_EQ(channel_word(307), nullptr);
}

TEST(DecodeInner, RefusalsLeaveTheWordUntouched) {
    struct Case {
        uint32_t word[8];
        int ne;
        uint32_t elist[5];
        int ret;
    };
    const Case cases[] = {
        {{0, 0, 9, 0, 0, 0, 0, 0}, 0, {}, -1},
        {{0, 0, 9, 0, 0, 0, 0, 0}, 5, {0, 1, 2, 3, 4}, -1}, // the symbol check comes first
        {{1, 0, 0, 0, 0, 0, 0, 0}, 5, {0, 1, 2, 3, 4}, -2},
        {{1, 0, 0, 0, 0, 0, 0, 0}, 5, {0, 1, 2, 3, 8}, -2}, // count before positions
        {{1, 0, 0, 0, 0, 0, 0, 0}, 2, {1, 8}, -3},
    };
    for (const Case& c : cases) {
        uint32_t w[8];
        std::copy(c.word, c.word + 8, w);
        EXPECT_EQ(decode_inner(w, c.ne, c.elist), c.ret);
        EXPECT_TRUE(std::equal(w, w + 8, c.word));
    }
}

TEST(DecodeInner, NegativeErasureCountListsNothing) {
    uint32_t w[8] = {0, 0, 2, 0, 0, 0, 0, 0}; // row 0 with one wrong symbol
    const uint32_t unused[1] = {99};
    EXPECT_EQ(decode_inner(w, -3, unused), 1);
    for (uint32_t v : w) EXPECT_EQ(v, 0u);
}

// Every channel word with e erasures and f further errors, e + 2f <= 4, comes back.
TEST(DecodeInner, RestoresWithinCapacityRandomised) {
    const unsigned seed = 9001;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    const int mixes[][2] = {{0, 1}, {0, 2}, {1, 1}, {2, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}};
    for (int j = 0; j < kCode2Rows; ++j) {
        for (const auto& mix : mixes) {
            const int e = mix[0], f = mix[1];
            uint32_t sent[8];
            row_symbols(j, sent);
            uint32_t pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
            std::shuffle(pos, pos + 8, rng);
            uint32_t w[8];
            std::copy(sent, sent + 8, w);
            int wrong = 0;
            for (int i = 0; i < e + f; ++i) {
                const uint32_t p = pos[i];
                w[p] = i < e
                           ? std::uniform_int_distribution<uint32_t>(0, 8)(rng)
                           : (sent[p] + 1 + std::uniform_int_distribution<uint32_t>(0, 7)(rng)) % 9;
                wrong += w[p] != sent[p];
            }
            ASSERT_EQ(decode_inner(w, e, pos), wrong) << "row " << j << " e=" << e << " f=" << f;
            ASSERT_TRUE(std::equal(w, w + 8, sent)) << "row " << j;
        }
    }
}

TEST(DecodeInner, ThreeErrorsStillGiveACodeWord) {
    const unsigned seed = 9002;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int rep = 0; rep < 200; ++rep) {
        uint32_t w[8];
        row_symbols(static_cast<int>(rng() % 307), w);
        uint32_t pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(pos, pos + 8, rng);
        for (int i = 0; i < 3; ++i) w[pos[i]] = (w[pos[i]] + 1 + rng() % 8) % 9;
        const int r = decode_inner(w, 0, nullptr);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 8);
        for (int i = 1; i <= 4; ++i) EXPECT_EQ(eval9(w, i), 0);
    }
}

TEST(DecideHard, RoundingAndErasures) {
    struct Case {
        float value; // received at position 2
        int symbol;  // symbol it must round to, or -1 for an erasure
    };
    const Case cases[] = {{0.5f, 5},      {-0.5f, 4},      {4.5f, -1},  {-4.5f, 0},
                          {4.4999f, 8},   {-4.5001f, -1},  {1.49f, 5},  {-1.5f, 3},
                          {3.0f, 7},      {-0.49f, 4},     {2.5f, 7},   {NAN, -1},
                          {INFINITY, -1}, {-INFINITY, -1}, {1e30f, -1}, {-1e30f, -1}};
    for (const Case& c : cases) {
        // Start from a row whose position 2 holds the expected symbol, so the right rounding
        // gives that row exactly (no correction) and a wrong one does not.
        int j = 0;
        if (c.symbol >= 0)
            while (j < kCode2Rows - 1 && code2_vectors[j][2] + 4.0f != static_cast<float>(c.symbol))
                ++j;
        ASSERT_TRUE(c.symbol < 0 || code2_vectors[j][2] + 4.0f == static_cast<float>(c.symbol));
        float x[8];
        for (int k = 0; k < 8; ++k) x[k] = code2_vectors[j][k];
        x[2] = c.value;
        int nchg = -77;
        uint16_t ec = 99, em = 99;
        const int r = decide_hard(x, &nchg, &ec, &em);
        if (c.symbol < 0) {
            EXPECT_EQ(r, -1) << c.value;
            EXPECT_EQ(ec, 1);
            EXPECT_EQ(em, 4);
            EXPECT_EQ(nchg, -77);
        } else {
            EXPECT_EQ(ec, 0);
            EXPECT_EQ(em, 0);
            EXPECT_EQ(r, j) << c.value;
            EXPECT_EQ(nchg, 0) << c.value;
        }
    }
}

TEST(DecideHard, ReturnCodesAndOutputs) {
    // Exact row 1.
    {
        const float x[8] = {2, 4, -3, -1, -4, -4, -4, 4};
        int nchg = -77;
        uint16_t ec = 9, em = 9;
        EXPECT_EQ(decide_hard(x, &nchg, &ec, &em), 1);
        EXPECT_EQ(nchg, 0);
        EXPECT_EQ(ec, 0);
        EXPECT_EQ(em, 0);
    }
    // Row 0 with position 2 received as -2: one corrected symbol.
    {
        const float x[8] = {-4, -4, -2, -4, -4, -4, -4, -4};
        int nchg = -77;
        uint16_t ec = 9, em = 9;
        EXPECT_EQ(decide_hard(x, &nchg, &ec, &em), 0);
        EXPECT_EQ(nchg, 1);
    }
    // One value at 4.5 on a perfect row 15 makes the whole symbol an erasure; several too.
    {
        float x[8] = {4, 4, 4, 4, 4, 4, 4, 4};
        x[6] = 4.5f;
        x[1] = 7.0f;
        int nchg = -77;
        uint16_t ec = 0, em = 0;
        EXPECT_EQ(decide_hard(x, &nchg, &ec, &em), -1);
        EXPECT_EQ(ec, 2);
        EXPECT_EQ(em, (1u << 6) | (1u << 1));
        EXPECT_EQ(nchg, -77);
    }
    // Three wrong symbols, over a table sweep: every outcome is one of the documented ones, and
    // -2 / -3 leave the count unwritten with the erasure outputs at zero.
    const unsigned seed = 9003;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    int seen[3] = {0, 0, 0};
    for (int rep = 0; rep < 3000; ++rep) {
        const int j = static_cast<int>(rng() % 307);
        uint32_t s[8];
        row_symbols(j, s);
        uint32_t pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(pos, pos + 8, rng);
        for (int i = 0; i < 3; ++i) s[pos[i]] = (s[pos[i]] + 1 + rng() % 8) % 9;
        float x[8];
        for (int k = 0; k < 8; ++k) x[k] = static_cast<float>(s[k]) - 4.0f;
        int nchg = -77;
        uint16_t ec = 9, em = 9;
        const int r = decide_hard(x, &nchg, &ec, &em);
        EXPECT_EQ(ec, 0);
        EXPECT_EQ(em, 0);
        if (r == -2 || r == -3) {
            EXPECT_EQ(nchg, -77);
            ++seen[-r - 2];
        } else {
            ASSERT_GE(r, 0);
            ASSERT_LT(r, 307);
            ASSERT_NE(r, j);
            // Another valid word within two symbols of the received one.
            uint32_t t[8];
            row_symbols(r, t);
            int d = 0;
            for (int k = 0; k < 8; ++k) d += t[k] != s[k];
            EXPECT_EQ(d, nchg);
            EXPECT_TRUE(nchg == 1 || nchg == 2);
            ++seen[2];
        }
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

// Any channel word with one or two wrong symbols (any wrong level) is restored with the count.
TEST(DecideHard, OneOrTwoErrorsRestoredRandomised) {
    const unsigned seed = 9004;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-0.45f, 0.45f);
    for (int j = 0; j < kCode2Rows; ++j)
        for (int f = 1; f <= 2; ++f)
            for (int rep = 0; rep < 4; ++rep) {
                float x[8];
                for (int k = 0; k < 8; ++k) x[k] = code2_vectors[j][k] + jitter(rng);
                uint32_t pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
                std::shuffle(pos, pos + 8, rng);
                for (int i = 0; i < f; ++i) {
                    const int lev = static_cast<int>(code2_vectors[j][pos[i]]);
                    const int wrong = (lev + 4 + 1 + static_cast<int>(rng() % 8)) % 9 - 4;
                    x[pos[i]] = static_cast<float>(wrong) + jitter(rng);
                }
                int nchg = -1;
                uint16_t ec = 9, em = 9;
                ASSERT_EQ(decide_hard(x, &nchg, &ec, &em), j) << "row " << j << " f=" << f;
                EXPECT_EQ(nchg, f);
            }
}

// Reference: plain nearest-row search over the qualifying patterns.
struct RefResult {
    int row;
    float dist;
    uint16_t pmask;
};
template <typename Pat>
RefResult ref_erasure(const float* x, int count, uint16_t emask, const Pat& pat, int K) {
    RefResult best{-1, 0.0f, 0};
    double bd = 0.0;
    for (size_t q = 0; q < pat.mask.size(); ++q) {
        if ((pat.mask[q] & emask) != emask) continue;
        for (int j = 0; j < count; ++j) {
            double d = 0.0;
            for (int k = 0; k < 8; ++k) {
                bool erased = false;
                for (int i = 0; i < K; ++i)
                    erased |= pat.pos[q * static_cast<size_t>(K) + static_cast<size_t>(i)] == k;
                if (erased) continue;
                const double e = static_cast<double>(x[k]) - code2_vectors[j][k];
                d += e * e;
            }
            if (best.row < 0 || d < bd) {
                bd = d;
                best = {j, static_cast<float>(std::sqrt(d)), pat.mask[q]};
            }
        }
    }
    return best;
}

using ErasureFn = int (*)(const float*, float*, int, int*, int*, uint16_t, uint16_t*);
const ErasureFn kErasureFns[4] = {nearest_word_1_erasure, nearest_word_2_erasures,
                                  nearest_word_3_erasures, nearest_word_4_erasures};

TEST(InnerCode, ErasureDecodersAgreeWithPlainSearch) {
    const unsigned seed = 9005;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-1.2f, 1.2f);
    const float* thr[4] = {code2_comb1edthld.data(), code2_comb2edthld.data(),
                           code2_comb3edthld.data(), code2_comb4edthld.data()};
    for (int K = 1; K <= 4; ++K) {
        for (int rep = 0; rep < 60; ++rep) {
            const int j = static_cast<int>(rng() % 306);
            float x[8];
            for (int k = 0; k < 8; ++k) x[k] = code2_vectors[j][k] + noise(rng);
            // Required mask: none, or 1..K random positions.
            uint16_t emask = 0;
            const int nbits = static_cast<int>(rng() % static_cast<unsigned>(K + 1));
            while (std::popcount(static_cast<unsigned>(emask)) < nbits)
                emask = static_cast<uint16_t>(emask | (1u << (rng() % 8)));
            const int counts[] = {306, 261, 1, 2, 3, 4, 5, 7, 100, 307};
            const int count = counts[rep % 10];
            RefResult ref{};
            switch (K) {
            case 1:
                ref = ref_erasure(x, count, emask, code2_comb1, 1);
                break;
            case 2:
                ref = ref_erasure(x, count, emask, code2_comb2, 2);
                break;
            case 3:
                ref = ref_erasure(x, count, emask, code2_comb3, 3);
                break;
            default:
                ref = ref_erasure(x, count, emask, code2_comb4, 4);
                break;
            }
            float dist = -1;
            int flag = -1, nE = -1;
            uint16_t pm = 0;
            const int r = kErasureFns[K - 1](x, &dist, count, &flag, &nE, emask, &pm);
            ASSERT_EQ(r, ref.row) << "K=" << K << " rep=" << rep;
            EXPECT_EQ(dist, ref.dist);
            EXPECT_EQ(pm, ref.pmask);
            EXPECT_EQ(pm & emask, emask);
            EXPECT_EQ(nE, K);
            // Threshold of the chosen pattern.
            size_t q = 0;
            const uint16_t* masks[4] = {code2_comb1em.data(), code2_comb2em.data(),
                                        code2_comb3em.data(), code2_comb4em.data()};
            while (masks[K - 1][q] != pm) ++q;
            EXPECT_EQ(flag, dist < thr[K - 1][q] ? 0 : 1);
        }
    }
}

TEST(InnerCode, ErasuresOfAnExactRowAreResolved) {
    const unsigned seed = 9006;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int K = 1; K <= 4; ++K)
        for (int rep = 0; rep < 100; ++rep) {
            const int j = static_cast<int>(rng() % 306);
            float x[8];
            for (int k = 0; k < 8; ++k) x[k] = code2_vectors[j][k];
            uint32_t pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
            std::shuffle(pos, pos + 8, rng);
            uint16_t emask = 0;
            for (int i = 0; i < K; ++i) {
                x[pos[i]] = 9.0f + static_cast<float>(rng() % 20); // garbage, far from any level
                emask = static_cast<uint16_t>(emask | (1u << pos[i]));
            }
            float dist = -1;
            int flag = -1, nE = -1;
            uint16_t pm = 0;
            EXPECT_EQ(kErasureFns[K - 1](x, &dist, 306, &flag, &nE, emask, &pm), j) << "K=" << K;
            EXPECT_EQ(dist, 0.0f);
            EXPECT_EQ(flag, 0);
            EXPECT_EQ(nE, K);
            EXPECT_EQ(pm, emask);
        }
}

// A pattern qualifies only when it erases every position of the required mask: spoiling exactly
// the positions of pattern q, the decoder reaches distance 0 (with pattern q) iff q contains the
// mask, so the number of such q is the number of patterns searched.
TEST(InnerCode, OnlyPatternsContainingTheMaskAreSearched) {
    struct Case {
        int K;
        uint16_t emask;
        int searched; // patterns of K positions containing the mask
    };
    const Case cases[] = {{1, 0, 8},     {1, 0x20, 1},  {2, 0, 28},   {2, 4, 7},
                          {2, 0x81, 1},  {3, 4, 21},    {3, 0x18, 6}, {3, 0x13, 1},
                          {4, 0x40, 35}, {4, 0x05, 15}, {4, 0x70, 5}, {4, 0xF0, 1}};
    const uint16_t* masks[4] = {code2_comb1em.data(), code2_comb2em.data(), code2_comb3em.data(),
                                code2_comb4em.data()};
    const int npat[4] = {8, 28, 56, 70};
    for (const Case& c : cases) {
        const int j = 77;
        int exact = 0;
        for (int q = 0; q < npat[c.K - 1]; ++q) {
            const uint16_t qm = masks[c.K - 1][q];
            float x[8];
            for (int k = 0; k < 8; ++k)
                x[k] = code2_vectors[j][k] + ((qm >> k) & 1u ? 20.0f : 0.0f);
            float dist = -1;
            int flag = -1, nE = -1;
            uint16_t pm = 0;
            const int r = kErasureFns[c.K - 1](x, &dist, 306, &flag, &nE, c.emask, &pm);
            const bool contains = (qm & c.emask) == c.emask;
            EXPECT_EQ(dist == 0.0f, contains) << "K=" << c.K << " mask=" << c.emask << " q=" << q;
            EXPECT_EQ(pm & c.emask, c.emask);
            if (contains) {
                EXPECT_EQ(r, j);
                EXPECT_EQ(pm, qm);
                EXPECT_EQ(flag, 0);
                ++exact;
            }
        }
        EXPECT_EQ(exact, c.searched) << "K=" << c.K << " mask=" << c.emask;
    }
}

TEST(InnerCode, ErasureDecoderEdgeCases) {
    // Exact row with mask 0: the first pattern already reaches distance 0.
    for (int j : {0, 1, 100, 305}) {
        float dist = -1;
        int flag = -1, nE = -1;
        uint16_t pm = 0;
        EXPECT_EQ(nearest_word_1_erasure(code2_vectors[j], &dist, 306, &flag, &nE, 0, &pm), j);
        EXPECT_EQ(dist, 0.0f);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(nE, 1);
        EXPECT_EQ(pm, 1);
    }
    // Mask 4 restricts the two-position search to the patterns containing position 2: the
    // best pattern otherwise, (0, 1) for a vector spoiled at 0 and 1, is not allowed.
    {
        float x[8];
        for (int k = 0; k < 8; ++k) x[k] = code2_vectors[40][k];
        x[0] += 3.3f;
        x[1] -= 2.7f;
        float dist = -1;
        int flag = -1, nE = -1;
        uint16_t pm = 0;
        EXPECT_EQ(nearest_word_2_erasures(x, &dist, 306, &flag, &nE, 0, &pm), 40);
        EXPECT_EQ(pm, 3);
        nearest_word_2_erasures(x, &dist, 306, &flag, &nE, 4, &pm);
        EXPECT_TRUE(pm & 4);
        EXPECT_GT(dist, 0.0f);
    }
    // Only rows below the candidate count are returned: row 300 against 261 candidates.
    for (int K = 1; K <= 4; ++K) {
        float dist = -1;
        int flag = -1, nE = -1;
        uint16_t pm = 0;
        const int r = kErasureFns[K - 1](code2_vectors[300], &dist, 261, &flag, &nE, 0, &pm);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 261);
        EXPECT_GT(dist, 0.0f);
        // Row 306 is never a candidate at 306 either.
        EXPECT_LT(kErasureFns[K - 1](code2_vectors[306], &dist, 306, &flag, &nE, 0, &pm), 306);
    }
    // Refusals: no candidate rows, too many candidates, no pattern containing the mask.
    struct Case {
        int K;
        int count;
        uint16_t emask;
    };
    const Case refusals[] = {{1, 0, 0},      {2, -5, 0},      {3, 308, 0},
                             {1, 306, 3},    {2, 306, 7},     {3, 306, 0x0F},
                             {4, 306, 0x1F}, {4, 306, 0x100}, {1, 306, 0x8000}};
    for (const Case& c : refusals) {
        float dist = -1;
        int flag = -2, nE = -3;
        uint16_t pm = 77;
        EXPECT_EQ(kErasureFns[c.K - 1](code2_vectors[5], &dist, c.count, &flag, &nE, c.emask, &pm),
                  -1)
            << c.K << " " << c.count << " " << c.emask;
        EXPECT_EQ(dist, -1.0f);
        EXPECT_EQ(flag, -2);
        EXPECT_EQ(nE, -3);
        EXPECT_EQ(pm, 77);
    }
    // A full mask of K bits and 307 candidates are accepted.
    float dist = -1;
    int flag = -1, nE = -1;
    uint16_t pm = 0;
    EXPECT_EQ(nearest_word_4_erasures(code2_vectors[306], &dist, 307, &flag, &nE, 0xF0, &pm), 306);
    EXPECT_EQ(pm, 0xF0);
}

TEST(InnerCode, ModeDecoderStages) {
    using ModeFn = int (*)(const float*, float*, float);
    struct Case {
        int type;                               // 1 or 2
        int word;                               // mode word the vector starts from
        std::vector<std::pair<int, float>> set; // positions overwritten
        float thr;
        int mode;
        float dist; // expected distance output (< 0: not checked exactly)
    };
    const float d1 = 0.7f;
    const std::vector<Case> cases = {
        {1, 2, {}, 13.0f, 2, 0.0f},
        {2, 3, {}, 13.60147f, 3, 0.0f},
        {1, 1, {{3, 3.0f + d1}}, 13.0f, 1, d1},
        // Position 0 reads 31: stage 1 fails, stage 2 (ignoring position 0) gives distance 0.
        {1, 1, {{0, 31.0f}}, 13.0f, 1, 0.0f},
        {2, 0, {{0, 31.0f}}, 13.60147f, 0, 0.0f},
        // Positions 0 and 1 off by 9 and -10: ignoring 0 (distance 10) and ignoring 1 (distance
        // 9) are both accepted; the first position in order decides, not the nearer result.
        {1, 1, {{0, 1.0f + 9.0f}, {1, 4.0f - 10.0f}}, 13.0f, 1, 10.0f},
        // Positions 0, 1, 2 off by 10, 10, 11: no single ignored position is enough; the first
        // accepted pair (0, 1) gives distance 11 although (0, 2) and (1, 2) give 10.
        {1, 2, {{0, -3.0f + 10.0f}, {1, 4.0f + 10.0f}, {2, 1.0f + 11.0f}}, 13.0f, 2, 11.0f},
        // Positions 4 and 5 spoiled: stage 3 with the pair (4, 5).
        {1, 3, {{4, 40.0f}, {5, -40.0f}}, 13.0f, 3, 0.0f},
        {2, 2, {{6, 40.0f}, {7, -40.0f}}, 13.60147f, 2, 0.0f},
        // Three spoiled positions: nothing accepted; the distance stays the all-position one.
        {1, 0, {{0, 40.0f}, {3, 40.0f}, {6, 40.0f}}, 13.0f, -1, -1.0f},
        // A first-stage threshold of 0 defers to the later stages.
        {1, 2, {}, 0.0f, 2, 0.0f},
    };
    for (const Case& c : cases) {
        float x[8];
        const auto& words = c.type == 1 ? modeid1_vectors : modeid2_vectors;
        for (int k = 0; k < 8; ++k) x[k] = words[c.word][k];
        for (auto [p, v] : c.set) x[p] = v;
        float dist = -5.0f;
        const ModeFn fn = c.type == 1 ? decode_mode_word_1 : decode_mode_word_2;
        EXPECT_EQ(fn(x, &dist, c.thr), c.mode) << "type " << c.type << " word " << c.word;
        if (c.dist >= 0) {
            EXPECT_NEAR(dist, c.dist, 1e-6f);
        } else {
            double s = 1e300;
            for (int m = 0; m < 4; ++m) {
                double t = 0;
                for (int k = 0; k < 8; ++k) t += (x[k] - words[m][k]) * (x[k] - words[m][k]);
                s = std::min(s, t);
            }
            EXPECT_EQ(dist, static_cast<float>(std::sqrt(s)));
        }
    }
    // Tie between two words at the same distance: the lower mode wins. Halfway between the
    // type-1 words of modes 0 and 1 (which differ in several positions).
    float x[8];
    for (int k = 0; k < 8; ++k) x[k] = 0.5f * (modeid1_vectors[0][k] + modeid1_vectors[1][k]);
    float dist = 0;
    EXPECT_EQ(decode_mode_word_1(x, &dist, 100.0f), 0);
    for (int k = 0; k < 8; ++k) x[k] = 0.5f * (modeid1_vectors[3][k] + modeid1_vectors[1][k]);
    EXPECT_EQ(decode_mode_word_1(x, &dist, 100.0f), 1);
}

TEST(ModeThresholds, StoredDistancesAreTheRootsOfTheSquares) {
    EXPECT_EQ(mode1_comb1edthld[0], static_cast<float>(std::sqrt(138.0)));
    EXPECT_NEAR(mode1_comb1edthld[0], 11.74734f, 1e-5f);
    for (int q = 0; q < 8; ++q) {
        EXPECT_EQ(mode1_comb1edthld[q],
                  static_cast<float>(std::sqrt(static_cast<double>(mode1_comb1edthld_sq[q]))));
        EXPECT_EQ(mode2_comb1edthld[q],
                  static_cast<float>(std::sqrt(static_cast<double>(mode2_comb1edthld_sq[q]))));
    }
    for (int q = 0; q < 28; ++q) {
        EXPECT_EQ(mode1_comb2edthld[q],
                  static_cast<float>(std::sqrt(static_cast<double>(mode1_comb2edthld_sq[q]))));
        EXPECT_EQ(mode2_comb2edthld[q],
                  static_cast<float>(std::sqrt(static_cast<double>(mode2_comb2edthld_sq[q]))));
    }
    EXPECT_NEAR(kMode2FirstThreshold, std::sqrt(185.0), 1e-5);
}

} // namespace
} // namespace tolvane
