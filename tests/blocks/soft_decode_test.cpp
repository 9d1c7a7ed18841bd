// Soft decisions: the reading of one channel symbol, the sub-carrier weights, the refinement from
// the neighbours, and the block decoding with the least reliable symbols erased: it corrects
// errors beyond the plain decoding's reach where they lie on the least reliable symbols, and it
// refuses a received word far from every code word instead of taking another code word for it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "blocks/blocks.h"
#include "coding/inner_code.h"
#include "tests/blocks/blocks_test_util.h"

namespace {

using tolvane::kCodeLen;
using tolvane::kNumSub;
using Vecs = std::vector<std::array<float, kNumSub>>;

std::array<double, kNumSub> ones() {
    std::array<double, kNumSub> w;
    w.fill(1.0);
    return w;
}

// The received vectors of a code word (code word order: channel symbol j carries position
// 305 - j), each level with Gaussian noise of `sigma`.
Vecs received(const blktest::Word& w, double sigma, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, sigma);
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* lv = tolvane::channel_word(w[static_cast<size_t>(kCodeLen - 1 - j)]);
        for (int k = 0; k < kNumSub; ++k)
            v[static_cast<size_t>(j)][static_cast<size_t>(k)] =
                static_cast<float>(static_cast<double>(lv[k]) + n(rng));
    }
    return v;
}

// The row nearest to `row` (squared distance over the 8 levels) among the first `count`.
uint32_t nearest_other(uint32_t row, int count) {
    const float* a = tolvane::channel_word(row);
    double best = std::numeric_limits<double>::infinity();
    uint32_t r = 0;
    for (int o = 0; o < count; ++o) {
        if (static_cast<uint32_t>(o) == row) continue;
        const float* b = tolvane::channel_word(static_cast<uint32_t>(o));
        double d = 0.0;
        for (int k = 0; k < kNumSub; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
        if (d < best) {
            best = d;
            r = static_cast<uint32_t>(o);
        }
    }
    return r;
}

TEST(SoftSymbol, NearestRowItsMarginAndWhatItIgnores) {
    const auto w = ones();
    // An exact row: itself, with the squared distance to its nearest other row as the margin.
    const float* row7 = tolvane::channel_word(7);
    const uint32_t other = nearest_other(7, 307);
    const float* o = tolvane::channel_word(other);
    double d = 0.0;
    for (int k = 0; k < kNumSub; ++k) d += (row7[k] - o[k]) * (row7[k] - o[k]);
    tolvane::SoftSymbol s = tolvane::soft_symbol(row7, w, 307);
    EXPECT_EQ(s.value, 7u);
    EXPECT_DOUBLE_EQ(s.margin, d);

    // A data symbol reads among the first 261 rows only: row 300 exactly goes to another row.
    EXPECT_LT(tolvane::soft_symbol(tolvane::channel_word(300), w, 261).value, 261u);
    EXPECT_EQ(tolvane::soft_symbol(tolvane::channel_word(300), w, 307).value, 300u);

    // One sub-carrier unwrapped the wrong way (8.5 levels off): the other seven still decide.
    std::array<float, kNumSub> x;
    for (int k = 0; k < kNumSub; ++k) x[static_cast<size_t>(k)] = tolvane::channel_word(42)[k];
    x[3] += 8.5f;
    EXPECT_EQ(tolvane::soft_symbol(x.data(), w, 307).value, 42u);
    // A value that is no number counts nothing; with none left, no margin.
    x[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(tolvane::soft_symbol(x.data(), w, 307).value, 42u);
    x.fill(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(tolvane::soft_symbol(x.data(), w, 307).margin, 0.0);
    // A single candidate: no margin.
    EXPECT_EQ(tolvane::soft_symbol(row7, w, 1).value, 0u);
    EXPECT_EQ(tolvane::soft_symbol(row7, w, 1).margin, 0.0);
}

TEST(SoftSymbol, SubcarrierWeightsFollowTheNoiseAndLeaveOutALostOne) {
    const blktest::Word cw = blktest::random_word(5, 32);
    Vecs v = received(cw, 0.2, 9);
    // Sub-carrier 6 read at the wrong times: levels unrelated to what was sent.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-4.0, 4.0);
    for (auto& x : v) x[6] = static_cast<float>(u(rng));
    const std::array<double, kNumSub> w = tolvane::subcarrier_weights(v.data());
    EXPECT_EQ(w[6], 0.0);
    for (int k = 0; k < kNumSub; ++k) {
        if (k == 6) continue;
        SCOPED_TRACE(k);
        // 1 / 0.04 within the spread of 306 samples (the nearest words fit the noise a little).
        EXPECT_GT(w[static_cast<size_t>(k)], 22.0);
        EXPECT_LT(w[static_cast<size_t>(k)], 33.0);
    }
}

TEST(SoftSymbol, NeighboursHalveTheNoiseOfAPhaseStep) {
    // Each reading is the step between two centres whose phases carry independent noise: the
    // noise of neighbouring readings is shared with opposite signs.
    const blktest::Word cw = blktest::random_word(11, 32);
    std::mt19937 rng(4);
    std::normal_distribution<double> n(0.0, 0.15);
    std::vector<std::array<double, kNumSub>> centre(kCodeLen + 1);
    for (auto& c : centre)
        for (auto& x : c) x = n(rng);
    Vecs v(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j) {
        const float* lv = tolvane::channel_word(cw[static_cast<size_t>(kCodeLen - 1 - j)]);
        for (int k = 0; k < kNumSub; ++k)
            v[static_cast<size_t>(j)][static_cast<size_t>(k)] = static_cast<float>(
                lv[k] + centre[static_cast<size_t>(j) + 1][static_cast<size_t>(k)] -
                centre[static_cast<size_t>(j)][static_cast<size_t>(k)]);
    }
    Vecs r(kCodeLen);
    tolvane::refine_from_neighbours(v.data(), cw, r.data());
    double before = 0.0, after = 0.0;
    for (int j = 1; j + 1 < kCodeLen; ++j) {
        const float* lv = tolvane::channel_word(cw[static_cast<size_t>(kCodeLen - 1 - j)]);
        for (int k = 0; k < kNumSub; ++k) {
            const double a = v[static_cast<size_t>(j)][static_cast<size_t>(k)] - lv[k];
            const double b = r[static_cast<size_t>(j)][static_cast<size_t>(k)] - lv[k];
            before += a * a;
            after += b * b;
        }
    }
    // 2 sigma^2 before, sigma^2 after.
    EXPECT_NEAR(after / before, 0.5, 0.05);

    // Exact arithmetic at the ends and the limit on a miss: symbol 0 has one neighbour.
    Vecs e(kCodeLen);
    blktest::Word zero{};
    for (auto& x : e)
        for (int k = 0; k < kNumSub; ++k) x[static_cast<size_t>(k)] = tolvane::channel_word(0)[k];
    e[1][2] += 2.0f; // a miss of 2 counts as 0.75
    e[304][5] += 0.5f;
    tolvane::refine_from_neighbours(e.data(), zero, r.data());
    EXPECT_FLOAT_EQ(r[0][2], -4.0f + 0.375f);
    EXPECT_FLOAT_EQ(r[2][2], -4.0f + 0.375f);
    EXPECT_FLOAT_EQ(r[1][2], -2.0f);
    EXPECT_FLOAT_EQ(r[305][5], -4.0f + 0.25f);
    EXPECT_FLOAT_EQ(r[303][5], -4.0f + 0.25f);
    EXPECT_FLOAT_EQ(r[150][0], -4.0f);
}

struct ErrorsCase {
    const char* label;
    int32_t mode;
    int errors;  // symbols read as another channel word, on the least reliable symbols
    int spacing; // channel symbols between two of them
};

void PrintTo(const ErrorsCase& c, std::ostream* os) {
    *os << c.label;
}

class SoftDecode : public ::testing::TestWithParam<ErrorsCase> {};

// Errors beyond the outer code's capacity, each a symbol received as a valid channel word (so the
// plain decisions take it as clean) but close to the one sent on every sub-carrier where the two
// differ: the plain decoding fails, the soft one erases them and recovers the code word.
TEST_P(SoftDecode, ErrorsOnTheLeastReliableSymbolsAreCorrected) {
    const ErrorsCase& c = GetParam();
    const tolvane::ModeDecision mode = tolvane::mode_decision(c.mode);
    const blktest::Word cw = blktest::random_word(77, mode.k1);
    Vecs v = received(cw, 0.05, 21);
    const int ndata = kCodeLen - mode.iidx_mn1;
    for (int i = 0; i < c.errors; ++i) {
        const int j = 2 + i * c.spacing;
        ASSERT_LT(j, kCodeLen);
        const uint32_t sent = cw[static_cast<size_t>(kCodeLen - 1 - j)];
        const uint32_t wrong = nearest_other(sent, j < ndata ? 261 : 306);
        const float* a = tolvane::channel_word(sent);
        const float* b = tolvane::channel_word(wrong);
        for (int k = 0; k < kNumSub; ++k)
            v[static_cast<size_t>(j)][static_cast<size_t>(k)] =
                b[k] + std::clamp(0.45f * (a[k] - b[k]), -0.45f, 0.45f);
    }
    ASSERT_GT(c.errors, mode.t1);

    blktest::Word plain_cw{};
    auto plain = std::make_unique<tolvane::BlockOutcome>();
    ASSERT_EQ(tolvane::decode_block_vectors(v.data(), plain_cw.data(), mode, *plain), '-');

    auto out = std::make_unique<tolvane::BlockOutcome>(*plain);
    ASSERT_TRUE(tolvane::soft_decode_block(v.data(), mode, *out));
    EXPECT_TRUE(out->accepted);
    EXPECT_EQ(out->word, cw);
    for (int i = 0; i < ndata; ++i)
        EXPECT_EQ(out->corrected[static_cast<size_t>(i)],
                  cw[static_cast<size_t>(kCodeLen - 1 - i)]);
    // Every erasure lay on a wrong symbol, and the code found the rest.
    EXPECT_GT(out->soft_erasures, 0);
    EXPECT_EQ(out->soft_erasures + out->soft_changes, c.errors);
    EXPECT_EQ(out->n, out->soft_erasures);
    // The plain decoding's tallies (the report line) stay.
    EXPECT_EQ(tolvane::block_line(0, *out).substr(0, 36),
              tolvane::block_line(0, *plain).substr(0, 36));
}

INSTANTIATE_TEST_SUITE_P(Modes, SoftDecode,
                         ::testing::Values(ErrorsCase{"mode0_24_errors", 0, 24, 12},
                                           ErrorsCase{"mode1_48_errors", 1, 48, 6}),
                         [](const auto& info) { return std::string(info.param.label); });

// A received word far from every code word (channel words drawn at random, read cleanly, so each
// symbol looks sure): no trial may land on a code word the outer code does not vouch for. Without
// the bound on the changes, about one in 35 such words would decode in mode 0 with 24 erasures and
// 4 changes.
TEST(SoftDecodeRefusal, WordsFarFromEveryCodeWordAreRefused) {
    for (int32_t m : {0, 3}) {
        const tolvane::ModeDecision mode = tolvane::mode_decision(m);
        for (uint32_t seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << m << " seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<uint32_t> d(0, 260);
            blktest::Word w{};
            for (auto& x : w) x = d(rng);
            const Vecs v = received(w, 0.05, seed);
            auto out = std::make_unique<tolvane::BlockOutcome>();
            blktest::Word cw{};
            ASSERT_EQ(tolvane::decode_block_vectors(v.data(), cw.data(), mode, *out), '-');
            const auto before = out->word;
            ASSERT_FALSE(tolvane::soft_decode_block(v.data(), mode, *out));
            EXPECT_FALSE(out->accepted);
            EXPECT_EQ(out->soft_erasures, -1);
            EXPECT_EQ(out->word, before);
        }
    }
}

TEST(SoftDecodeRefusal, ChangesMustLeaveRoomAndBeatTheOdds) {
    // A change must cost two check symbols with room to spare.
    EXPECT_FALSE(tolvane::soft_vouches(8, 4, 282, 1.0));
    EXPECT_TRUE(tolvane::soft_vouches(9, 4, 282, 1.0));
    // 307^8 / (C(282, 3) 306^3) = 2^19.3 and 307^8 / (C(282, 2) 306^2) = 2^34.3.
    EXPECT_TRUE(tolvane::soft_vouches(8, 3, 282, 0x1p19));
    EXPECT_FALSE(tolvane::soft_vouches(8, 3, 282, 0x1p20));
    EXPECT_TRUE(tolvane::soft_vouches(8, 2, 282, 0x1p34));
    EXPECT_FALSE(tolvane::soft_vouches(8, 2, 282, 0x1p35));
    // No check symbol left: nothing vouches.
    EXPECT_FALSE(tolvane::soft_vouches(0, 0, 274, 1.0));
}

} // namespace
