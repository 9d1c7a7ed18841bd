// One block's decoding on arbitrary received vectors: 306 channel symbols of 8 levels each (small
// integers near the levels, or any float bit pattern) in a mode from the input, through the symbol
// decisions, the erasure lists, the outer decoder and the acceptance rule, then the report line;
// a block that fails, through the soft decisions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"
#include "fuzz/fuzz_input.h"

namespace {

using fuzzin::check;

using fuzzin::Reader;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvane;
    Reader r{data, size};
    const uint8_t ctl = r.take<uint8_t>();
    const ModeDecision mode = mode_decision(ctl & 3);

    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    for (auto& v : vecs)
        for (float& x : v)
            x = (ctl & 0x80) ? r.take<float>() : static_cast<float>(r.take<int8_t>()) / 16.0f;

    auto out = std::make_unique<BlockOutcome>();
    std::array<uint32_t, kCodeLen> cw{};
    const char block_flag = decode_block_vectors(vecs.data(), cw.data(), mode, *out);
    check(block_flag == (out->accepted ? '+' : '-'));
    check(out->n >= 0 && out->n <= kCodeLen);
    check(out->oc >= -3 && out->oc <= kCodeLen);
    check(!out->accepted || out->oc >= 0);
    check(out->ndata == kCodeLen - mode.iidx_mn1);
    for (int i = 0; i < out->n; ++i) check(out->elist[static_cast<size_t>(i)] < kCodeLen);
    if (out->accepted)
        for (uint32_t s : cw) check(s <= 306);
    const std::string line = block_line(0, *out);
    check(!line.empty() && line.find('\n') == std::string::npos);

    // A block that fails goes to the soft decisions: what they accept is a code word (the outer
    // decoder changes nothing in it), within the erasures the lists may use; a refusal leaves the
    // outcome as it was.
    if (!out->accepted) {
        const std::array<uint32_t, kCodeLen> before = out->word;
        if (soft_decode_block(vecs.data(), mode, *out)) {
            check(out->accepted && out->soft_erasures >= 0 && out->soft_erasures == out->n);
            check(out->n <= mode.k1 - err_margin[static_cast<size_t>(mode.mode)]);
            check(2 * out->soft_changes < mode.k1 - out->n);
            std::array<uint32_t, kCodeLen> again = out->word;
            check(decode_outer(again.data(), 0, nullptr, mode.t1) == 0);
            for (int i = 0; i < out->ndata; ++i)
                check(out->corrected[static_cast<size_t>(i)] ==
                      out->word[static_cast<size_t>(kCodeLen - 1 - i)]);
        } else {
            check(!out->accepted && out->soft_erasures == -1 && out->word == before);
        }
    }
    return 0;
}
