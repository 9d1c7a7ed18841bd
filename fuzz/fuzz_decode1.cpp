// Outer decoder on arbitrary code words: 306 symbols (values may exceed 306), an erasure count and
// list from the input, and the error capacity t1 chosen from the four modes' values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coding/outer_code.h"
#include "fuzz/fuzz_input.h"

namespace {

using fuzzin::check;

using fuzzin::Reader;

constexpr int kLen = 306;
constexpr int32_t kT1[4] = {16, 32, 64, 107};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const uint8_t ctl = r.take<uint8_t>();
    const int32_t t1 = kT1[ctl & 3];
    // Low bit patterns of ctl pick how wide the symbols and erasure positions are drawn, so that
    // most inputs stay in range and reach the decoder's arithmetic.
    const bool wide_sym = (ctl & 0x04) != 0;
    const bool wide_pos = (ctl & 0x08) != 0;

    uint32_t cw[kLen];
    for (uint32_t& s : cw) {
        const uint16_t v = r.take<uint16_t>();
        s = wide_sym ? (v & 0x8000 ? 0xffffffffu - v : v) : v % 307u;
    }
    int ne = static_cast<int>(r.take<int16_t>());
    if (!(ctl & 0x10)) ne = static_cast<int>(static_cast<unsigned>(ne) % 215u);
    uint32_t elist[kLen];
    for (uint32_t& e : elist) {
        const uint16_t v = r.take<uint16_t>();
        e = wide_pos ? v : v % 306u;
    }

    uint32_t before[kLen];
    std::memcpy(before, cw, sizeof cw);
    const int rc = tolvane::decode_outer(cw, ne, elist, t1);
    check(rc >= -3 && rc <= kLen);
    int changed = 0;
    for (int i = 0; i < kLen; ++i) changed += cw[i] != before[i];
    if (rc < 0) {
        check(changed == 0); // refusals leave the word untouched
    } else {
        check(changed == rc);
        for (uint32_t s : cw) check(s <= 306);
    }
    return 0;
}
