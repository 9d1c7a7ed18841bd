// Inner code over GF(9): tables, encoder, hard-decision and erasure decoders, mode-word decoders.
#pragma once

#include <array>
#include <cstdint>

#include "coding/code2_tables.h" // code2_vectors and the other constant tables

namespace tolvane {

// Erasure-decoding thresholds, one per erasure pattern. They hold the squared distances of
// code2_comb*edthld_sq until init_code2 has run, and half Euclidean distances afterwards.
extern std::array<float, 8> code2_comb1edthld;
extern std::array<float, 28> code2_comb2edthld;
extern std::array<float, 56> code2_comb3edthld;
extern std::array<float, 70> code2_comb4edthld;

// Sets every erasure threshold to sqrt(stored squared value) / 2. The result is computed from the
// constant squared tables, so a second call leaves the same values (it is harmless).
void init_code2();

// Check symbols chk[0..3] (positions 0..3) of the information symbols info[0..3] (positions
// 4..7). Returns -1 without writing when an information symbol exceeds 8, else 0.
int encode2(int32_t* chk, const uint32_t* info);

// Channel-symbol number sum s_k 9^k of positions lo[0..3] = 0..3 and hi[0..3] = 4..7.
uint32_t mk_ch_sym_num(const uint32_t* lo, const uint32_t* hi);

// Row of code2_vectors whose channel-symbol number is `num`, or -1 when there is none.
int decode2lut(uint32_t num);

// Errors-and-erasures decoding of an 8-symbol word in place. Returns the number of symbols
// changed, or -1 (symbol > 8), -2 (more than 4 erasures), -3 (erasure position > 7), word
// untouched on every refusal. A negative erasure count is taken as no erasures.
int decode2(uint32_t* word, int ne, const uint32_t* elist);

// Hard decision of a received vector (8 levels). Returns the outer symbol value 0..306, or
// -1 (some value rounds outside -4..4; ecount/emask say which), -2 (more than two symbols would
// have to change), -3 (the corrected word is not a channel word).
int decode2wne2(const float* x, int* nchg, uint16_t* ecount, uint16_t* emask);

// Nearest of the first `count` channel words over the positions kept by the best K-position
// erasure pattern that contains every position of `emask`. Writes the distance, the reliability
// flag (0 = inside half the minimum distance), K and the chosen pattern's mask, and returns the
// row. Refusal: returns -1 and writes nothing when count is outside 1..307 or no pattern
// contains emask (more than K bits, or bits above 7).
int decode2ed2w1e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w2e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w3e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w4e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);

// Mode identification: nearest type-1 (ed1) or type-2 (ed2) word with up to two positions
// ignored. Returns the mode 0..3 or -1; `dist` gets the accepted distance, or the all-position
// distance when nothing is accepted. `thr` is the all-position acceptance threshold.
int decode2ed1mode(const float* x, float* dist, float thr);
int decode2ed2mode(const float* x, float* dist, float thr);

// Channel word (8 levels) of outer symbol value v, or nullptr when v > 306.
const float* channel_word(uint32_t v);

} // namespace tolvane
