// Outer Reed-Solomon code over GF(307): field tables, encoder, errors-and-erasures decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "coding/gf307_tables.h"
#include "coding/outer_code.h"

namespace tolvane {
namespace {

// Checks an outer code whose words hold 306 symbols of value 0 to 306, with the k1 check symbols
// first and the data after them. The tests encode random data with encode1, damage chosen
// positions, run decode_outer in place and compare both the word and the returned count of changed
// symbols. Two independent yardsticks back this up: evaluation of a word at powers of alpha, and a
// slow decoder written out step by step. Both rely on the power tables, which have a test of their
// own. Generators start from fixed, printed seeds, so a failure can be repeated.
constexpr int kModesK1[4] = {32, 64, 128, 214};

// c(alpha^i) mod 307 for a word c of 306 symbols.
int64_t eval_at_power(const std::vector<uint32_t>& c, int i) {
    int64_t s = 0;
    // Horner's scheme from the highest symbol down. Reducing at each step keeps s below 307, and
    // the exponent can be taken mod 306 because alpha^306 is 1.
    for (int j = 305; j >= 0; --j) s = (s * expa1[i % 306] + c[static_cast<size_t>(j)]) % 307;
    return s;
}

// Data goes into positions k1v to 305 and the leading zeros are filled by encode1, so k1v must lie
// in 1 to 305; outside that range encode1 changes nothing and the result is no code word.
std::vector<uint32_t> random_code_word(std::mt19937& rng, int k1v) {
    std::uniform_int_distribution<uint32_t> sym(0, 306);
    std::vector<uint32_t> cw(306, 0);
    for (int i = k1v; i < 306; ++i) cw[static_cast<size_t>(i)] = sym(rng);
    encode1(cw.data(), k1v);
    return cw;
}

// Distinct positions 0..305, n of them.
std::vector<uint32_t> random_positions(std::mt19937& rng, int n) {
    // Shuffling the full list and cutting it rules out duplicates, which would otherwise upset the
    // error counts. n must not exceed 306, since resize would then append zeros.
    std::vector<uint32_t> all(306);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(static_cast<size_t>(n));
    return all;
}

// The decoding steps written out plainly (full-length sums, signed remainders, reduction only
// where needed), used to check the decoder's exact output also beyond its capacity.
int reference_decode1(std::vector<uint32_t>& cw, int ne, const std::vector<uint32_t>& el, int t) {
    // The % operator keeps the sign of its left operand, so 307 is added before the second
    // reduction: -1 becomes 306. Table lookups by delta need this non-negative form.
    auto md = [](int64_t v) { return static_cast<int32_t>(((v % 307) + 307) % 307); };
    std::vector<int32_t> R(306), E(306), lam(306, 0), B(306, 0), T(306);
    for (int i = 0; i < 306; ++i) {
        int64_t s = 0;
        for (int j = 0; j < 306; ++j)
            s += static_cast<int64_t>(cw[static_cast<size_t>(j)]) * expa1[(i * j) % 306];
        // R[i] is the received word evaluated at alpha^i. For a code word R[1] to R[2t] are zero,
        // so what stands there comes from the errors alone.
        R[static_cast<size_t>(i)] = static_cast<int32_t>(s % 307);
    }
    // E starts as R, but only entries 1 to 2t are taken as the error's transform; the others are
    // replaced further down.
    E = R;
    lam[0] = B[0] = 1;
    int L = 0, r = 0;
    // Each erasure multiplies lam by (1 - ap * x). Degrees run downwards so that lam[d - 1] still
    // holds the value from before this factor. L and r advance too, because an erasure's position
    // is already known.
    for (int i = 0; i < ne; ++i) {
        const int32_t ap = expa1[el[static_cast<size_t>(i)]];
        for (int d = 305; d >= 1; --d)
            lam[static_cast<size_t>(d)] =
                (lam[static_cast<size_t>(d)] - ap * lam[static_cast<size_t>(d - 1)]) % 307;
        B = lam;
        ++L;
        ++r;
    }
    // Starting from r = ne, this leaves 2t - ne rounds to locate unknown errors, two for each
    // error.
    while (r < 2 * t) {
        ++r;
        int64_t s = 0;
        for (int i = 0; i <= std::min(r, 305); ++i)
            s += static_cast<int64_t>(lam[static_cast<size_t>(i)]) * E[static_cast<size_t>(r - i)];
        const int32_t delta = md(s);
        // A zero delta means lam already predicts this entry of E, so lam stays and B is only
        // multiplied by x.
        if (delta == 0) {
            for (int d = 305; d >= 1; --d)
                B[static_cast<size_t>(d)] = B[static_cast<size_t>(d - 1)];
            B[0] = 0;
            continue;
        }
        // The new polynomial is built in T because the branch below may still need the old lam to
        // form B.
        T[0] = lam[0];
        for (int d = 1; d < 306; ++d)
            T[static_cast<size_t>(d)] =
                (lam[static_cast<size_t>(d)] - delta * B[static_cast<size_t>(d - 1)]) % 307;
        // The locator grows only when it is too short for the entries seen. With ne = 10, L = 10
        // and r = 11, 20 <= 20 holds and L becomes 11 + 10 - 10 = 11.
        if (2 * L <= ne + r - 1) {
            L = r + ne - L;
            for (int d = 0; d < 306; ++d)
                B[static_cast<size_t>(d)] = (inve1[delta] * lam[static_cast<size_t>(d)]) % 307;
        } else {
            for (int d = 305; d >= 1; --d)
                B[static_cast<size_t>(d)] = B[static_cast<size_t>(d - 1)];
            B[0] = 0;
        }
        lam = T;
    }
    // Extends E to the remaining powers by the recurrence lam defines. lam[0] stays 1, so the sum
    // contains the old E entry itself and the subtraction cancels it, leaving minus the sum of the
    // other terms. The last round, rr = 306, wraps round to E[0].
    for (int rr = 2 * t + 1; rr <= 306; ++rr) {
        int64_t s = 0;
        for (int i = 0; i <= std::min(rr, 305); ++i)
            s += static_cast<int64_t>(lam[static_cast<size_t>(i)]) *
                 E[static_cast<size_t>((rr - i) % 306)];
        E[static_cast<size_t>(rr % 306)] = (E[static_cast<size_t>(rr % 306)] - md(s)) % 307;
    }
    int changed = 0;
    for (int i = 0; i < 306; ++i) {
        int64_t s = 0;
        for (int j = 0; j < 306; ++j) {
            // Exponent 0 needs its own case because inva1[0] holds 0, while alpha^0 has the
            // inverse 1.
            const int e = (i * j) % 306;
            s += static_cast<int64_t>(e == 0 ? 1 : inva1[e]) *
                 (R[static_cast<size_t>(j)] - E[static_cast<size_t>(j)]);
        }
        // The inverse transform divides by 306. As 306 is -1 mod 307, it is its own inverse, so
        // multiplying by it does the division.
        const uint32_t c = static_cast<uint32_t>(md(306 * md(s)));
        if (c != cw[static_cast<size_t>(i)]) {
            cw[static_cast<size_t>(i)] = c;
            ++changed;
        }
    }
    return changed;
}

// The mode's check symbols per block and error capacity, as the block loop passes them.
class OuterCode : public ::testing::Test {
  protected:
    int32_t k1 = 32;
    int32_t t1 = 16;
    // Keeps 2 * t1 equal to k1, which the capacity limits in the tests assume. All four k1 values
    // are even, so the halving is exact.
    void set_mode_k1(int k1v) {
        k1 = k1v;
        t1 = k1v / 2;
    }
};

TEST(Gf307Tables, PowersInversesAndNegativePowers) {
    for (int k = 0; k <= 306; ++k) {
        int64_t p = 1;
        for (int i = 0; i < k; ++i) p = p * 5 % 307;
        EXPECT_EQ(expa1[k], p) << "k=" << k;
    }
    for (int a = 1; a <= 306; ++a) EXPECT_EQ(a * inve1[a] % 307, 1) << "a=" << a;
    for (int k = 1; k <= 306; ++k) EXPECT_EQ(expa1[k] * inva1[k] % 307, 1) << "k=" << k;
    // Zero has no inverse, and both tables hold 0 at index 0. For inva1 this breaks the pattern of
    // the other entries, so users must treat exponent 0 themselves.
    EXPECT_EQ(inve1[0], 0);
    EXPECT_EQ(inva1[0], 0);
}

TEST_F(OuterCode, EncoderMakesCodeWordsWithDataInPlace) {
    std::mt19937 rng(1001);
    std::printf("seed 1001\n");
    for (int k1v : kModesK1) {
        for (int rep = 0; rep < 3; ++rep) {
            std::uniform_int_distribution<uint32_t> sym(0, 306);
            std::vector<uint32_t> data(306, 0);
            for (int i = k1v; i < 306; ++i) data[static_cast<size_t>(i)] = sym(rng);
            std::vector<uint32_t> cw = data;
            encode1(cw.data(), k1v);
            for (int i = k1v; i < 306; ++i)
                ASSERT_EQ(cw[static_cast<size_t>(i)], data[static_cast<size_t>(i)]);
            // Check symbols must come back fully reduced, since decode_outer refuses a word
            // holding 307 or more.
            for (int i = 0; i < 306; ++i) ASSERT_LE(cw[static_cast<size_t>(i)], 306u);
            // The required zeros start at alpha^1, not alpha^0. The sum tested afterwards adds two
            // values of 0 to 306, so it vanishes only if both are zero.
            for (int i = 1; i <= k1v; ++i)
                ASSERT_EQ(eval_at_power(cw, i), 0) << "k1=" << k1v << " i=" << i;
            // The code has exactly these zeros: the next power is generally not one.
            EXPECT_NE(eval_at_power(cw, k1v + 1) + eval_at_power(cw, 0), 0);
        }
    }
}

TEST_F(OuterCode, EncoderLeavesTheWordAloneOutsideItsRange) {
    std::vector<uint32_t> w(306);
    std::iota(w.begin(), w.end(), 0u);
    const std::vector<uint32_t> ref = w;
    // The word is not reset between rounds, as each count must leave it as it was; 306 would leave
    // no room for data.
    for (int nchk : {0, -1, 306, 400}) {
        encode1(w.data(), nchk);
        EXPECT_EQ(w, ref) << nchk;
    }
}

TEST_F(OuterCode, CleanWordIsUnchanged) {
    std::printf("seed 1002\n");
    std::mt19937 rng(1002);
    for (int k1v : kModesK1) {
        set_mode_k1(k1v);
        std::vector<uint32_t> cw = random_code_word(rng, k1v);
        const std::vector<uint32_t> ref = cw;
        EXPECT_EQ(decode_outer(cw.data(), 0, nullptr, t1), 0);
        EXPECT_EQ(cw, ref);
        // Erasures of correct symbols count no change either.
        std::vector<uint32_t> er = random_positions(rng, k1v);
        // k1v erasures use up the whole budget of 2 * t1, yet the count stays 0 because it tells
        // changed symbols, not erasures given.
        EXPECT_EQ(decode_outer(cw.data(), k1v, er.data(), t1), 0);
        EXPECT_EQ(cw, ref);
    }
}

// e erasures and f errors with e + 2f <= 2*t1, over all four modes, fixed seed.
TEST_F(OuterCode, ErrorsAndErasuresWithinCapacityAreRestored) {
    const unsigned seed = 20261222;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int k1v : kModesK1) {
        set_mode_k1(k1v);
        // Cases: all errors, all erasures, mixed, and random mixes on the limit.
        std::vector<std::pair<int, int>> cases = {
            {0, k1v / 2}, {k1v, 0}, {k1v - 2, 1}, {0, 1}, {1, 0}};
        for (int rep = 0; rep < 6; ++rep) {
            // Choosing f first and giving the rest to erasures lands exactly on the limit: for k1
            // = 32 and f = 5, e is 22 and 22 + 2 * 5 = 32.
            const int f = std::uniform_int_distribution<int>(0, k1v / 2)(rng);
            cases.push_back({k1v - 2 * f, f});
        }
        for (auto [e, f] : cases) {
            std::vector<uint32_t> sent = random_code_word(rng, k1v);
            // One draw serves both kinds, so errors and erasures never overlap. The first e
            // positions are the erasures, and the decoder is told of those only.
            std::vector<uint32_t> pos = random_positions(rng, e + f);
            std::vector<uint32_t> rx = sent;
            int wrong = 0;
            for (int i = 0; i < e + f; ++i) {
                const size_t p = pos[static_cast<size_t>(i)];
                // Errors always change the symbol; erasures get any value, possibly the right one.
                const uint32_t v =
                    i < e ? std::uniform_int_distribution<uint32_t>(0, 306)(rng)
                          : (sent[p] + 1 + std::uniform_int_distribution<uint32_t>(0, 305)(rng)) %
                                307;
                // An error adds 1 to 306 mod 307, which cannot return to the sent value: 300 + 306
                // gives 299.
                rx[p] = v;
                if (v != sent[p]) ++wrong;
            }
            const int got = decode_outer(rx.data(), e, pos.data(), t1);
            EXPECT_EQ(got, wrong) << "k1=" << k1v << " e=" << e << " f=" << f;
            EXPECT_EQ(rx, sent) << "k1=" << k1v << " e=" << e << " f=" << f;
        }
    }
}

TEST_F(OuterCode, TenErasuresPlusElevenErrorsAtCapacitySixteen) {
    set_mode_k1(32);
    std::printf("seed 1003\n");
    std::mt19937 rng(1003);
    std::vector<uint32_t> sent = random_code_word(rng, 32);
    std::vector<uint32_t> pos = random_positions(rng, 21);
    std::vector<uint32_t> rx = sent;
    for (int i = 0; i < 21; ++i)
        rx[pos[static_cast<size_t>(i)]] = (sent[pos[static_cast<size_t>(i)]] + 7) % 307;
    // 10 + 2 * 11 = 32 meets the limit exactly. All 21 symbols were shifted by 7, so all 21 count
    // as changed, erasures included.
    EXPECT_EQ(decode_outer(rx.data(), 10, pos.data(), t1), 21);
    EXPECT_EQ(rx, sent);
}

TEST_F(OuterCode, RefusalsLeaveTheWordUntouched) {
    std::printf("seed 1004\n");
    std::mt19937 rng(1004);
    for (int k1v : kModesK1) {
        set_mode_k1(k1v);
        std::vector<uint32_t> cw = random_code_word(rng, k1v);
        cw[5] = (cw[5] + 1) % 307; // one error, so a decoding would change the word
        const std::vector<uint32_t> ref = cw;
        std::vector<uint32_t> er = random_positions(rng, k1v + 1);

        EXPECT_EQ(decode_outer(cw.data(), k1v + 1, er.data(), t1), -2) << k1v;
        EXPECT_EQ(decode_outer(cw.data(), -1, er.data(), t1), -2) << k1v; // compared as unsigned
        std::vector<uint32_t> bad = cw;
        // 307 is the smallest value that is no field element; the all-ones value tried next would
        // be -1 if read as signed.
        bad[200] = 307;
        EXPECT_EQ(decode_outer(bad.data(), 0, nullptr, t1), -1);
        bad[200] = 0xFFFFFFFFu;
        EXPECT_EQ(decode_outer(bad.data(), 0, nullptr, t1), -1);
        // Value check comes before the erasure checks.
        EXPECT_EQ(decode_outer(bad.data(), k1v + 1, er.data(), t1), -1);
        // Putting the one altered symbol back lets the comparison with ref show that the refused
        // calls wrote nothing else.
        bad[200] = cw[200];
        EXPECT_EQ(bad, ref);
        std::vector<uint32_t> er2 = {3, 306};
        EXPECT_EQ(decode_outer(cw.data(), 2, er2.data(), t1), -3);
        // This index would turn negative in a signed comparison and slip under an upper bound.
        er2[1] = 0x80000000u;
        EXPECT_EQ(decode_outer(cw.data(), 2, er2.data(), t1), -3);
        // Erasure count check comes before the index check.
        std::vector<uint32_t> er3(static_cast<size_t>(k1v + 1), 306u);
        EXPECT_EQ(decode_outer(cw.data(), k1v + 1, er3.data(), t1), -2);
        EXPECT_EQ(cw, ref);
    }
    // A capacity that leaves no code (t1 beyond 152 or negative) is refused as well.
    std::vector<uint32_t> cw(306, 5);
    // 153 would need 306 check symbols and leave no data, whereas 152 needs 304 and leaves two.
    for (int bad_t1 : {-1, 153, 1000}) {
        EXPECT_EQ(decode_outer(cw.data(), 0, nullptr, bad_t1), -2) << bad_t1;
        EXPECT_EQ(cw, std::vector<uint32_t>(306, 5));
    }
}

// Exact agreement with the plain form of the algorithm, within and beyond capacity, with and
// without erasures, over all four modes.
TEST_F(OuterCode, MatchesThePlainAlgorithmExactly) {
    const unsigned seed = 1006;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int k1v : kModesK1) {
        set_mode_k1(k1v);
        for (int rep = 0; rep < 8; ++rep) {
            std::vector<uint32_t> rx = random_code_word(rng, k1v);
            const int nwrong = std::uniform_int_distribution<int>(0, k1v + 20)(rng);
            // Capping ne at k1v avoids the refusal for too many erasures, which the reference does
            // not model; capping it at nwrong keeps the slice of pos in bounds.
            const int ne = std::uniform_int_distribution<int>(0, std::min(k1v, nwrong))(rng);
            std::vector<uint32_t> pos = random_positions(rng, nwrong);
            // A drawn value may equal the old one, so nwrong is only an upper bound. That does no
            // harm here, as the two decoders are compared with each other and not with the sent
            // word.
            for (uint32_t p : pos) rx[p] = std::uniform_int_distribution<uint32_t>(0, 306)(rng);
            // Half the cases take their erasures from the wrong positions, half at random.
            std::vector<uint32_t> er = rep % 2
                                           ? random_positions(rng, ne)
                                           : std::vector<uint32_t>(pos.begin(), pos.begin() + ne);
            std::vector<uint32_t> a = rx, b = rx;
            const int got = decode_outer(a.data(), ne, er.data(), t1);
            const int want = reference_decode1(b, ne, er, k1v / 2);
            ASSERT_EQ(got, want) << "k1=" << k1v << " rep=" << rep << " wrong=" << nwrong
                                 << " ne=" << ne;
            ASSERT_EQ(a, b);
        }
    }
}

// Beyond capacity: decode_outer returns some other code word; the block loop's acceptance rule
// (n <= k1 and oc <= n + (k1 - n) / 2) rejects it.
TEST_F(OuterCode, SeventeenErrorsAtCapacitySixteenAreRejectedByAcceptanceRule) {
    set_mode_k1(32);
    const unsigned seed = 1005;
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    for (int rep = 0; rep < 10; ++rep) {
        std::vector<uint32_t> sent = random_code_word(rng, 32);
        std::vector<uint32_t> pos = random_positions(rng, 17);
        std::vector<uint32_t> rx = sent;
        for (uint32_t p : pos)
            rx[p] = (sent[p] + 1 + std::uniform_int_distribution<uint32_t>(0, 305)(rng)) % 307;
        const int oc = decode_outer(rx.data(), 0, nullptr, t1);
        // Too many errors do not show up as a negative code here; the caller has only the count to
        // judge by.
        ASSERT_GE(oc, 0);
        const int n = 0;
        // With n = 0 the limit is 0 + (32 - 0) / 2 = 16 changes, while the sent word lies 17
        // changes away.
        const bool accepted = n <= k1 && oc <= n + (k1 - n) / 2;
        EXPECT_FALSE(accepted) << "oc=" << oc;
        EXPECT_NE(rx, sent);
        // Whatever comes back is a code word.
        for (int i = 1; i <= 32; ++i) EXPECT_EQ(eval_at_power(rx, i), 0);
    }
}

} // namespace
} // namespace tolvane
