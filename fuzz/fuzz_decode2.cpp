// Inner decoders on arbitrary received vectors: eight floats (any bit pattern, so NaN, infinities
// and huge values too), erasure masks and candidate counts all come from the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coding/inner_code.h"
#include "fuzz/fuzz_input.h"

namespace {

using fuzzin::check;

using fuzzin::Reader;

using Ed2 = int (*)(const float*, float*, int, int*, int*, uint16_t, uint16_t*);
constexpr Ed2 kEd2[4] = {tolvane::nearest_word_1_erasure, tolvane::nearest_word_2_erasures,
                         tolvane::nearest_word_3_erasures, tolvane::nearest_word_4_erasures};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const uint8_t sel = r.take<uint8_t>();
    float x[8];
    if (sel & 0x80) {
        // Small integers near the channel levels, to reach the decoding paths past the range check.
        for (float& v : x) v = static_cast<float>(static_cast<int8_t>(r.take<uint8_t>())) / 16.0f;
    } else {
        for (float& v : x) v = r.take<float>();
    }

    int nchg = -7;
    uint16_t ecount = 0, emask = 0;
    const int h = tolvane::decide_hard(x, &nchg, &ecount, &emask);
    check(h >= -3 && h <= 306);

    const uint16_t mask = r.take<uint16_t>();
    const int count = static_cast<int>(r.take<int16_t>());
    for (int k = 0; k < 4; ++k) {
        float dist = -1.0f;
        int flag = -5, nE = -5;
        uint16_t pmask = 0xdead;
        const int row = kEd2[k](x, &dist, count, &flag, &nE, mask, &pmask);
        if (count < 1 || count > 307) check(row == -1);
        check(row >= -1 && row < 307);
        if (row >= 0) check(row < count && (pmask & ~0xffu) == 0 && (pmask & mask) == mask);
    }

    const float thr = r.take<float>();
    float d1 = 0, d2 = 0;
    const int m1 = tolvane::decode_mode_word_1(x, &d1, thr);
    const int m2 = tolvane::decode_mode_word_2(x, &d2, thr);
    check(m1 >= -1 && m1 <= 3);
    check(m2 >= -1 && m2 <= 3);

    // Hard-decision errors-and-erasures decoder on symbols and erasure lists from the input.
    uint32_t word[8], elist[8];
    for (uint32_t& s : word) s = r.take<uint8_t>() % 11u;
    const int ne = static_cast<int>(r.take<int8_t>());
    for (uint32_t& e : elist) e = r.take<uint8_t>() % 10u;
    const int d = tolvane::decode_inner(word, ne, elist);
    check(d >= -3 && d <= 8);
    return 0;
}
