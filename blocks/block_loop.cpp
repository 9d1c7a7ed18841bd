// The block loop: for each block, symbol sampling, decisions and outer decoding, the report
// line and the block's share of the recovered file; then the summary.
#include <cstdio>
#include <memory>

#include "blocks/blocks.h"
#include "driver/status.h"

namespace tolvane {

int decode_blocks() {
    std::fputs(block_report_header, stdout);
    auto rc = std::make_unique<Recovery>();
    rc->input = file_id_of(inf.get());
    auto out = std::make_unique<BlockOutcome>();
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);

    int32_t last_b = -1;
    for (int32_t b = 0; b < nblock; ++b) {
        sample_block(b);
        for (int j = 0; j < kCodeLen; ++j) read_chan_val(j, vecs[static_cast<size_t>(j)].data());
        decode_block_vectors(vecs.data(), cb, *out);
        std::fputs(block_line(b, *out).c_str(), stdout);
        const uint16_t* data = out->accepted ? out->corrected.data() : out->received.data();
        const int r = recover_block(*rc, data, out->ndata, b, nblock);
        if (r < 0) {
            std::fflush(stdout);
            return kStatusOpenOutput;
        }
        std::printf("   %c\n", ilc);
        last_b = b;
        if (r == 1) break;
    }
    summarise_recovery(*rc, nblock, last_b);
    return 0;
}

} // namespace tolvane
