// Inner code over GF(9): tables, encoder, hard-decision and erasure decoders, mode-word decoders.
#pragma once

#include <array>
#include <cstdint>

#include "coding/inner_code_tables.h" // code2_vectors and the other constant tables

namespace tolvane {

// Square root of a positive float correctly rounded to single precision, at compile time: a
// first guess by Newton's method in double, then the neighbouring float (same binade) whose
// rounding interval holds v. The interval ends have 25 significant bits, so their squares are
// exact in double.
constexpr float sqrt_float(float v) {
    if (!(v > 0.0f)) return 0.0f;
    const double x = static_cast<double>(v);
    double y = x > 1.0 ? x : 1.0;
    for (int i = 0; i < 100; ++i) y = 0.5 * (y + x / y);
    const float f = static_cast<float>(y);
    double u = 1.0; // the float spacing at f
    while (u * 2.0 <= static_cast<double>(f)) u *= 2.0;
    while (u > static_cast<double>(f)) u /= 2.0;
    u /= 8388608.0;
    for (int d = -1; d <= 1; ++d) {
        const double c = static_cast<double>(f) + d * u;
        if ((c - u / 2) * (c - u / 2) <= x && x <= (c + u / 2) * (c + u / 2))
            return static_cast<float>(c);
    }
    return f;
}

// Half of each square root: the erasure-decoding threshold of each pattern (half the smallest
// Euclidean distance over the positions it keeps).
template <std::size_t N>
constexpr std::array<float, N> halve_roots(const std::array<float, N>& squared) {
    std::array<float, N> r{};
    for (std::size_t i = 0; i < N; ++i) r[i] = sqrt_float(squared[i]) * 0.5f;
    return r;
}

inline constexpr std::array<float, 8> code2_comb1edthld = halve_roots(code2_comb1edthld_sq);
inline constexpr std::array<float, 28> code2_comb2edthld = halve_roots(code2_comb2edthld_sq);
inline constexpr std::array<float, 56> code2_comb3edthld = halve_roots(code2_comb3edthld_sq);
inline constexpr std::array<float, 70> code2_comb4edthld = halve_roots(code2_comb4edthld_sq);
static_assert(code2_comb1edthld[0] == 1.5811388f && code2_comb1edthld[4] == 1.3228756f);
static_assert(code2_comb2edthld[0] == 1.5f && code2_comb4edthld[2] == 0.5f);
static_assert(code2_comb3edthld[2] == 1.118034f && code2_comb2edthld[11] == 0.8660254f);

// Check symbols chk[0..3] (positions 0..3) of the information symbols info[0..3] (positions
// 4..7). Returns -1 without writing when an information symbol exceeds 8, else 0.
int encode_inner(int32_t* chk, const uint32_t* info);

// Channel-symbol number sum s_k 9^k of positions lo[0..3] = 0..3 and hi[0..3] = 4..7.
uint32_t channel_symbol_number(const uint32_t* lo, const uint32_t* hi);

// Row of code2_vectors whose channel-symbol number is `num`, or -1 when there is none.
int channel_word_row(uint32_t num);

// Errors-and-erasures decoding of an 8-symbol word in place. Returns the number of symbols
// changed, or -1 (symbol > 8), -2 (more than 4 erasures), -3 (erasure position > 7), word
// untouched on every refusal. A negative erasure count is taken as no erasures.
int decode_inner(uint32_t* word, int ne, const uint32_t* elist);

// Hard decision of a received vector (8 levels). Returns the outer symbol value 0..306, or
// -1 (some value rounds outside -4..4; ecount/emask say which), -2 (more than two symbols would
// have to change), -3 (the corrected word is not a channel word).
int decide_hard(const float* x, int* nchg, uint16_t* ecount, uint16_t* emask);

// Nearest of the first `count` channel words over the positions kept by the best K-position
// erasure pattern that contains every position of `emask`. Writes the distance, the reliability
// flag (0 = inside half the minimum distance), K and the chosen pattern's mask, and returns the
// row. Refusal: returns -1 and writes nothing when count is outside 1..307 or no pattern
// contains emask (more than K bits, or bits above 7).
int nearest_word_1_erasure(const float* x, float* dist, int count, int* flag, int* nE,
                           uint16_t emask, uint16_t* pmask);
int nearest_word_2_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask);
int nearest_word_3_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask);
int nearest_word_4_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask);

// Mode identification: nearest type-1 (ed1) or type-2 (ed2) word with up to two positions
// ignored. Returns the mode 0..3 or -1; `dist` gets the accepted distance, or the all-position
// distance when nothing is accepted. `thr` is the all-position acceptance threshold.
int decode_mode_word_1(const float* x, float* dist, float thr);
int decode_mode_word_2(const float* x, float* dist, float thr);

// Channel word (8 levels) of outer symbol value v, or nullptr when v > 306.
const float* channel_word(uint32_t v);

} // namespace tolvane
