// Inner code over GF(9): tables, encoder, hard-decision and erasure decoders, mode-word decoders.
#pragma once

#include <cstdint>

namespace tolvane {

extern const float code2_vectors[307][8]; // channel word of each outer symbol value, as levels

// Converts the squared erasure thresholds into half distances (once per run).
void init_code2();

int encode2(int32_t* chk, const uint32_t* info);
uint32_t mk_ch_sym_num(const uint32_t* lo, const uint32_t* hi);
int decode2lut(uint32_t num);
int decode2(uint32_t* word, int ne, const uint32_t* elist);
int decode2wne2(const float* x, int* nchg, uint16_t* ecount, uint16_t* emask);
int decode2ed2w1e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w2e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w3e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed2w4e(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask);
int decode2ed1mode(const float* x, float* dist, float thr);
int decode2ed2mode(const float* x, float* dist, float thr);

} // namespace tolvane
