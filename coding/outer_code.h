// Outer Reed-Solomon code over GF(307), length 306.
#pragma once

#include <cstdint>

namespace tolvane {

// Errors-and-erasures decoding in place with error capacity t1 (2 t1 check symbols). Returns the
// number of changed indices, or -1 (symbol > 306), -2 (more than 2*t1 erasures, the count compared
// as unsigned; also when t1 is outside 0..152), -3 (erasure index > 305). Checked in that order,
// before anything changes.
int decode_outer(uint32_t* cw, int ne, const uint32_t* elist, int32_t t1);

// Systematic encoder: cw[305..nchk] hold the data (values 0..306); writes the checks
// cw[nchk-1..0] so that c(alpha^i) = 0 for i = 1..nchk. With nchk outside 1..305 the word is
// left untouched.
void encode1(uint32_t* cw, int nchk);

} // namespace tolvane
