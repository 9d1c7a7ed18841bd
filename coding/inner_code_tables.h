// Constant tables of the inner code: GF(9) arithmetic, the systematic generator, the 307 channel
// words, their sorted look-up, erasure patterns with masks and distance thresholds, and the mode
// identification words with their thresholds. Everything here is derived or checked at compile
// time; nothing is converted at run time.
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

// ---------------------------------------------------------------------------------------------
// GF(9) = GF(3)[x] / (x^2 + x + 2). Element n is a0 + a1*x with a0 = n % 3, a1 = n / 3.
// ---------------------------------------------------------------------------------------------
namespace gf9detail {

constexpr int32_t digit_add(int32_t a, int32_t b) {
    return (a % 3 + b % 3) % 3 + 3 * ((a / 3 + b / 3) % 3);
}

// (a0 + a1 x)(b0 + b1 x) = a0 b0 + (a0 b1 + a1 b0) x + a1 b1 x^2, with x^2 = 1 + 2x.
constexpr int32_t digit_mul(int32_t a, int32_t b) {
    const int32_t a0 = a % 3, a1 = a / 3, b0 = b % 3, b1 = b / 3;
    const int32_t sq = a1 * b1;
    const int32_t c0 = (a0 * b0 + sq) % 3;
    const int32_t c1 = (a0 * b1 + a1 * b0 + 2 * sq) % 3;
    return c0 + 3 * c1;
}

constexpr std::array<int32_t, 81> make_add() {
    std::array<int32_t, 81> t{};
    for (int a = 0; a < 9; ++a)
        for (int b = 0; b < 9; ++b) t[a * 9 + b] = digit_add(a, b);
    return t;
}

constexpr std::array<int32_t, 81> make_mul() {
    std::array<int32_t, 81> t{};
    for (int a = 0; a < 9; ++a)
        for (int b = 0; b < 9; ++b) t[a * 9 + b] = digit_mul(a, b);
    return t;
}

} // namespace gf9detail

// Sum and product tables, entry [a * 9 + b].
inline constexpr std::array<int32_t, 81> gf9add = gf9detail::make_add();
inline constexpr std::array<int32_t, 81> gf9mul = gf9detail::make_mul();
// Additive inverses, multiplicative inverses (entry 0 unused), powers of alpha = 3 (k = 0..8),
// and negative powers alpha^-k at entry k = 1..8 (entry 0 unused).
inline constexpr std::array<int32_t, 9> gf9addi = {0, 2, 1, 6, 8, 7, 3, 5, 4};
inline constexpr std::array<int32_t, 9> inve2 = {0, 1, 2, 4, 3, 7, 8, 5, 6};
inline constexpr std::array<int32_t, 9> expa2 = {1, 3, 7, 8, 2, 6, 5, 4, 1};
inline constexpr std::array<int32_t, 9> inva2 = {0, 4, 5, 6, 2, 8, 7, 3, 1};

namespace gf9detail {
constexpr bool check_field() {
    for (int a = 0; a < 9; ++a) {
        if (gf9add[a * 9 + gf9addi[a]] != 0) return false;
        if (a != 0 && gf9mul[a * 9 + inve2[a]] != 1) return false;
    }
    int32_t p = 1;
    for (int k = 0; k <= 8; ++k) {
        if (expa2[k] != p) return false;
        if (k >= 1 && gf9mul[expa2[k] * 9 + inva2[k]] != 1) return false;
        if (k >= 1 && k < 8 && p == 1) return false; // alpha has order 8
        p = gf9mul[p * 9 + 3];
    }
    return true;
}
} // namespace gf9detail

static_assert(gf9add[1 * 9 + 1] == 2 && gf9add[3 * 9 + 3] == 6 && gf9add[4 * 9 + 5] == 6);
static_assert(gf9mul[3 * 9 + 3] == 7 && gf9mul[3 * 9 + 4] == 1 && gf9mul[2 * 9 + 2] == 1 &&
              gf9mul[8 * 9 + 8] == 5);
static_assert(gf9detail::check_field());

// Systematic generator: check symbol p_i = sum_j rgm2[i*4 + j] * u_j (u_j at position 4 + j).
inline constexpr std::array<int32_t, 16> rgm2 = {7, 6, 2, 7, 2, 2, 2, 1, 7, 8, 1, 6, 4, 5, 2, 5};

namespace gf9detail {
constexpr bool rgm2_self_inverse() {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int32_t s = 0;
            for (int m = 0; m < 4; ++m)
                s = gf9add[s * 9 + gf9mul[rgm2[i * 4 + m] * 9 + rgm2[m * 4 + j]]];
            if (s != (i == j ? 1 : 0)) return false;
        }
    return true;
}
} // namespace gf9detail
static_assert(gf9detail::rgm2_self_inverse());

// ---------------------------------------------------------------------------------------------
// The 307 channel words. Information symbols of row j (positions 4, 5, 6, 7), one group of four
// digits per row; the check positions 0..3 follow from rgm2.
// ---------------------------------------------------------------------------------------------
inline constexpr int kCode2Rows = 307;

inline constexpr char code2_info_quads[] =
    "0000 0008 0080 0088 0800 0808 0880 0888 8000 8008 8080 8088 8800 8808 8880 8888 "
    "0004 0040 0048 0084 0400 0408 0480 0488 0804 0840 0848 0884 4000 4008 4080 4088 "
    "4800 4808 4880 4888 8004 8040 8048 8084 8400 8408 8480 8488 8804 8840 8848 8884 "
    "2200 2208 2280 2288 2020 2028 2002 2006 2060 2068 2082 2086 2600 2608 2680 2688 "
    "2820 2828 2802 2806 2860 2868 2882 2886 0220 0228 0202 0206 0260 0268 0282 0286 "
    "0022 0026 0044 0062 0066 0404 0440 0444 0448 0484 0620 0628 0602 0606 0660 0668 "
    "0682 0686 0822 0826 0844 0862 0866 4004 4040 4044 4048 4084 4400 4404 4408 4440 "
    "4448 4480 4484 4488 4804 4840 4844 4848 4884 6200 6208 6280 6288 6020 6028 6002 "
    "6006 6060 6068 6082 6086 6600 6608 6680 6688 6820 6828 6802 6806 6860 6868 6882 "
    "6886 8220 8228 8202 8206 8260 8268 8282 8286 8022 8026 8044 8062 8066 8404 8440 "
    "8444 8448 8484 8620 8628 8602 8606 8660 8668 8682 8686 8822 8826 8844 8862 8866 "
    "2240 2248 2284 2024 2042 2064 2420 2428 2402 2406 2468 2482 2486 2604 2640 2684 "
    "2824 2842 2846 2864 0242 0246 0264 0422 0426 0466 0624 0642 0646 0664 4228 4202 "
    "4206 4260 4268 4286 4022 4026 4062 4066 4628 4602 4606 4660 4668 4686 4822 4826 "
    "4862 4866 6240 6248 6284 6024 6042 6064 6420 6428 6402 6406 6468 6482 6486 6604 "
    "6640 6684 6824 6842 6846 6864 8242 8246 8264 8422 8426 8466 8624 8642 8646 8664 "
    "2226 2262 2266 2622 2626 2662 2666 6222 6226 6262 6266 6622 6626 6662 2244 2424 "
    "2442 2446 2464 2644 4224 4242 4264 4422 4426 4462 4466 4624 4646 4664 6244 6442 "
    "6446 6464 6644 2204 2046 2460 2648 0224 0462 4220 4282 4620 4682 6204 6046 6460 "
    "6648 8224 8462";
static_assert(sizeof(code2_info_quads) == kCode2Rows * 5, "307 groups of four digits");

// Symbols (0..8) of each channel word, positions 0..7.
struct Code2Symbols {
    uint8_t s[kCode2Rows][8];
};

// Levels (symbol - 4) of each channel word, as stored for the distance searches.
struct Code2Levels {
    alignas(32) float v[kCode2Rows][8];
};

namespace gf9detail {
constexpr Code2Symbols make_symbols() {
    Code2Symbols t{};
    for (int j = 0; j < kCode2Rows; ++j) {
        int32_t u[4] = {};
        for (int d = 0; d < 4; ++d) {
            u[d] = code2_info_quads[j * 5 + d] - '0';
            t.s[j][4 + d] = static_cast<uint8_t>(u[d]);
        }
        for (int i = 0; i < 4; ++i) {
            int32_t p = 0;
            for (int m = 0; m < 4; ++m) p = gf9add[p * 9 + gf9mul[rgm2[i * 4 + m] * 9 + u[m]]];
            t.s[j][i] = static_cast<uint8_t>(p);
        }
    }
    return t;
}
} // namespace gf9detail

inline constexpr Code2Symbols code2_symbols = gf9detail::make_symbols();

namespace gf9detail {
constexpr Code2Levels make_levels() {
    Code2Levels t{};
    for (int j = 0; j < kCode2Rows; ++j)
        for (int k = 0; k < 8; ++k) t.v[j][k] = static_cast<float>(code2_symbols.s[j][k]) - 4.0f;
    return t;
}
inline constexpr Code2Levels code2_levels = make_levels();
} // namespace gf9detail

// Row j is the channel word of outer symbol value j, as eight levels (positions 0..7).
inline constexpr const float (&code2_vectors)[kCode2Rows][8] = gf9detail::code2_levels.v;

namespace gf9detail {
constexpr bool row_is(int j, std::array<int, 8> lv) {
    for (int k = 0; k < 8; ++k)
        if (code2_vectors[j][k] != static_cast<float>(lv[k])) return false;
    return true;
}
} // namespace gf9detail
static_assert(gf9detail::row_is(0, {-4, -4, -4, -4, -4, -4, -4, -4}));
static_assert(gf9detail::row_is(1, {2, 4, -3, -1, -4, -4, -4, 4}));
static_assert(gf9detail::row_is(2, {0, 0, 4, 0, -4, -4, 4, -4}));
static_assert(gf9detail::row_is(15, {4, 4, 4, 4, 4, 4, 4, 4}));
static_assert(gf9detail::row_is(16, {-1, 0, -2, 2, -4, -4, -4, 0}));
static_assert(gf9detail::row_is(306, {0, 1, 0, 1, 4, 0, 2, -2}));

// ---------------------------------------------------------------------------------------------
// Sorted look-up of the channel-symbol numbers N = sum s_k 9^k.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t code2_sym_num(const uint8_t* s) {
    uint32_t n = 0;
    for (int k = 7; k >= 0; --k) n = n * 9u + s[k];
    return n;
}

struct Code2Lookup {
    std::array<uint32_t, kCode2Rows> num;
    std::array<uint16_t, kCode2Rows> idx;
};

namespace gf9detail {
constexpr Code2Lookup make_lookup() {
    Code2Lookup t{};
    for (int j = 0; j < kCode2Rows; ++j) {
        const uint32_t n = code2_sym_num(code2_symbols.s[j]);
        int i = j;
        while (i > 0 && t.num[i - 1] > n) {
            t.num[i] = t.num[i - 1];
            t.idx[i] = t.idx[i - 1];
            --i;
        }
        t.num[i] = n;
        t.idx[i] = static_cast<uint16_t>(j);
    }
    return t;
}
inline constexpr Code2Lookup code2_lookup = make_lookup();
constexpr bool lookup_strictly_increasing() {
    for (int i = 1; i < kCode2Rows; ++i)
        if (code2_lookup.num[i] <= code2_lookup.num[i - 1]) return false;
    return true;
}
} // namespace gf9detail

inline constexpr const std::array<uint32_t, kCode2Rows>& code2_srt_sym_num =
    gf9detail::code2_lookup.num;
inline constexpr const std::array<uint16_t, kCode2Rows>& code2_srt_sym_num_idx =
    gf9detail::code2_lookup.idx;

static_assert(gf9detail::lookup_strictly_increasing(), "the 307 channel words are distinct");
static_assert(code2_srt_sym_num[0] == 0 && code2_srt_sym_num_idx[0] == 0);
static_assert(code2_srt_sym_num[1] == 30207 && code2_srt_sym_num_idx[1] == 28);
static_assert(code2_srt_sym_num[2] == 58119 && code2_srt_sym_num_idx[2] == 8);
static_assert(code2_srt_sym_num[3] == 133919 && code2_srt_sym_num_idx[3] == 48);
static_assert(code2_srt_sym_num[306] == 43046720 && code2_srt_sym_num_idx[306] == 15);

// ---------------------------------------------------------------------------------------------
// Erasure patterns: every set of K positions of 0..7 in lexicographic order, as K increasing
// position numbers per set, and the same sets as bit masks.
// ---------------------------------------------------------------------------------------------
template <int K> inline constexpr int kNumPatterns = K == 1 ? 8 : K == 2 ? 28 : K == 3 ? 56 : 70;

template <int K> struct Code2Patterns {
    std::array<uint16_t, K * kNumPatterns<K>> pos;
    std::array<uint16_t, kNumPatterns<K>> mask;
};

namespace gf9detail {
template <int K> constexpr Code2Patterns<K> make_patterns() {
    Code2Patterns<K> t{};
    int n = 0;
    // Lexicographic enumeration of K-subsets of 0..7.
    int c[K] = {};
    for (int i = 0; i < K; ++i) c[i] = i;
    while (true) {
        uint16_t mask = 0;
        for (int i = 0; i < K; ++i) {
            t.pos[n * K + i] = static_cast<uint16_t>(c[i]);
            mask = static_cast<uint16_t>(mask | (1u << c[i]));
        }
        t.mask[n] = mask;
        ++n;
        int i = K - 1;
        while (i >= 0 && c[i] == 8 - K + i) --i;
        if (i < 0) break;
        ++c[i];
        for (int r = i + 1; r < K; ++r) c[r] = c[r - 1] + 1;
    }
    return t;
}
} // namespace gf9detail

inline constexpr Code2Patterns<1> code2_comb1 = gf9detail::make_patterns<1>();
inline constexpr Code2Patterns<2> code2_comb2 = gf9detail::make_patterns<2>();
inline constexpr Code2Patterns<3> code2_comb3 = gf9detail::make_patterns<3>();
inline constexpr Code2Patterns<4> code2_comb4 = gf9detail::make_patterns<4>();

inline constexpr const auto& code2_comb1e = code2_comb1.pos;
inline constexpr const auto& code2_comb2e = code2_comb2.pos;
inline constexpr const auto& code2_comb3e = code2_comb3.pos;
inline constexpr const auto& code2_comb4e = code2_comb4.pos;
inline constexpr const auto& code2_comb1em = code2_comb1.mask;
inline constexpr const auto& code2_comb2em = code2_comb2.mask;
inline constexpr const auto& code2_comb3em = code2_comb3.mask;
inline constexpr const auto& code2_comb4em = code2_comb4.mask;

static_assert(code2_comb1em[0] == 1 && code2_comb1em[7] == 128);
static_assert(code2_comb2em[0] == 3 && code2_comb2em[1] == 5 && code2_comb2em[2] == 9 &&
              code2_comb2em[3] == 17 && code2_comb2em[4] == 33 && code2_comb2em[5] == 65 &&
              code2_comb2em[6] == 129 && code2_comb2em[7] == 6 && code2_comb2em[8] == 10);
static_assert(code2_comb2em[25] == 96 && code2_comb2em[26] == 160 && code2_comb2em[27] == 192);
static_assert(code2_comb2e[13 * 2] == 2 && code2_comb2e[13 * 2 + 1] == 3);
static_assert(code2_comb3e[0] == 0 && code2_comb3e[55 * 3] == 5 && code2_comb3e[55 * 3 + 2] == 7);
static_assert(code2_comb4em[0] == 15 && code2_comb4em[69] == 240);

// ---------------------------------------------------------------------------------------------
// Erasure-decoding thresholds as stored: the smallest squared distance between two of the first
// 306 channel words over the positions a pattern keeps. Entry 13 of the two-position table
// (pattern (2, 3)) holds 3 where the rule gives 9; the decoders use 3.
// ---------------------------------------------------------------------------------------------
inline constexpr std::array<float, 8> code2_comb1edthld_sq = {10, 10, 10, 10, 7, 7, 7, 7};
inline constexpr std::array<float, 28> code2_comb2edthld_sq = {
    9, 9, 9, 6, 6, 6, 6, 9, 9, 6, 6, 3, 3, 3, 6, 6, 6, 6, 6, 6, 6, 6, 3, 6, 3, 3, 3, 6};
inline constexpr std::array<float, 56> code2_comb3edthld_sq = {
    8, 8, 5, 5, 2, 2, 8, 5, 5, 5, 5, 5, 5, 2, 2, 2, 2, 2, 2, 2, 2, 8, 5, 2, 2, 2, 2, 5,
    2, 2, 2, 2, 2, 2, 2, 2, 5, 2, 2, 5, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
inline constexpr std::array<float, 70> code2_comb4edthld_sq = {
    8, 4, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
static_assert(code2_comb2edthld_sq[13] == 3.0f);

// ---------------------------------------------------------------------------------------------
// Mode identification words (row m names mode m) and their thresholds.
// ---------------------------------------------------------------------------------------------
inline constexpr float modeid1_vectors[4][8] = {{3, 4, -2, -3, 4, 4, -4, -4},
                                                {1, 4, -3, 3, -4, 4, 4, -4},
                                                {-3, 4, 1, -2, 4, -4, 4, -4},
                                                {-3, -4, 2, 3, -4, -4, 4, 4}};
inline constexpr float modeid2_vectors[4][8] = {{1, 4, -3, 3, -4, 4, 4, -4},
                                                {3, -4, -1, 2, -4, 4, -4, 4},
                                                {-1, -4, 3, -3, 4, -4, -4, 4},
                                                {-3, 4, 1, -2, 4, -4, 4, -4}};
// The same words as outer symbol values (rows of code2_vectors), per mode.
inline constexpr std::array<uint32_t, 4> modeid1_rows = {12, 6, 10, 3};
inline constexpr std::array<uint32_t, 4> modeid2_rows = {6, 5, 9, 10};

namespace gf9detail {
constexpr bool mode_words_are_rows(const float (&w)[4][8], const std::array<uint32_t, 4>& rows) {
    for (int m = 0; m < 4; ++m)
        for (int k = 0; k < 8; ++k)
            if (w[m][k] != code2_vectors[rows[m]][k]) return false;
    return true;
}
} // namespace gf9detail
static_assert(gf9detail::mode_words_are_rows(modeid1_vectors, modeid1_rows));
static_assert(gf9detail::mode_words_are_rows(modeid2_vectors, modeid2_rows));

// Squared thresholds: smallest squared distance between two mode words over the kept positions.
inline constexpr std::array<int32_t, 8> mode1_comb1edthld_sq = {138, 154, 165, 133,
                                                                105, 110, 105, 154};
inline constexpr std::array<int32_t, 8> mode2_comb1edthld_sq = {169, 137, 169, 160,
                                                                121, 121, 137, 137};
inline constexpr std::array<int32_t, 28> mode1_comb2edthld_sq = {
    138, 129, 129, 101, 74, 74, 138, 144, 129, 90, 105, 105, 90,  132,
    104, 101, 101, 144, 69, 96, 69,  129, 57,  41, 90,  46,  105, 105};
inline constexpr std::array<int32_t, 28> mode2_comb2edthld_sq = {
    133, 153, 144, 105, 105, 133, 133, 133, 136, 121, 121, 73,  73,  144,
    105, 105, 133, 133, 96,  96,  136, 136, 57,  121, 121, 121, 121, 73};

namespace gf9detail {
// Smallest squared distance between the four words over the positions not in `erased`.
constexpr int32_t mode_min_sq(const float (&w)[4][8], uint16_t erased) {
    int32_t best = 1 << 30;
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) {
            int32_t s = 0;
            for (int k = 0; k < 8; ++k) {
                if (erased & (1u << k)) continue;
                const int32_t d = static_cast<int32_t>(w[a][k] - w[b][k]);
                s += d * d;
            }
            if (s < best) best = s;
        }
    return best;
}
template <std::size_t N, int K>
constexpr bool mode_thresholds_match(const float (&w)[4][8], const std::array<int32_t, N>& sq,
                                     const Code2Patterns<K>& pat) {
    for (std::size_t q = 0; q < N; ++q)
        if (mode_min_sq(w, pat.mask[q]) != sq[q]) return false;
    return true;
}
// Square root in double by Newton's method, for the stored Euclidean thresholds.
constexpr double const_sqrt(double v) {
    if (v <= 0) return 0;
    double x = v > 1 ? v : 1;
    for (int i = 0; i < 100; ++i) {
        const double nx = 0.5 * (x + v / x);
        if (nx == x) break;
        x = nx;
    }
    return x;
}
template <std::size_t N> constexpr std::array<float, N> roots(const std::array<int32_t, N>& sq) {
    std::array<float, N> t{};
    for (std::size_t i = 0; i < N; ++i) t[i] = static_cast<float>(const_sqrt(sq[i]));
    return t;
}
} // namespace gf9detail

static_assert(gf9detail::mode_thresholds_match(modeid1_vectors, mode1_comb1edthld_sq, code2_comb1));
static_assert(gf9detail::mode_thresholds_match(modeid2_vectors, mode2_comb1edthld_sq, code2_comb1));
static_assert(gf9detail::mode_thresholds_match(modeid1_vectors, mode1_comb2edthld_sq, code2_comb2));
static_assert(gf9detail::mode_thresholds_match(modeid2_vectors, mode2_comb2edthld_sq, code2_comb2));
static_assert(gf9detail::mode_min_sq(modeid1_vectors, 0) == 169);
static_assert(gf9detail::mode_min_sq(modeid2_vectors, 0) == 185);

// Mode thresholds as used: Euclidean distances (not squared, not halved).
inline constexpr std::array<float, 8> mode1_comb1edthld = gf9detail::roots(mode1_comb1edthld_sq);
inline constexpr std::array<float, 8> mode2_comb1edthld = gf9detail::roots(mode2_comb1edthld_sq);
inline constexpr std::array<float, 28> mode1_comb2edthld = gf9detail::roots(mode1_comb2edthld_sq);
inline constexpr std::array<float, 28> mode2_comb2edthld = gf9detail::roots(mode2_comb2edthld_sq);
static_assert(mode2_comb1edthld[0] == 13.0f);

// First-stage thresholds of the mode determination: the full minimum distances of the words.
inline constexpr float kMode1FirstThreshold = 13.0f;
inline constexpr float kMode2FirstThreshold = 13.60147f;

} // namespace tolvane
