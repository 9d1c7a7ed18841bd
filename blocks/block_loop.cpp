// The block loop: for each block, symbol sampling, decisions and outer decoding, the report
// line and the block's share of the recovered file; then the summary.
#include <algorithm>
#include <memory>
#include <utility>

#include "blocks/blocks.h"
#include "driver/status.h"
#include "parallel/parallel_for.h"

namespace tolvane {

int decode_blocks(const Tracks& tracks, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                  int32_t nblock, const ModeDecision& mode, const FileId& input,
                  const OutputDir& dir, Reporter& rep, BlocksResult& result,
                  const BlockOptions& opt) {
    rep.put(block_report_header);
    BlockRun run(rep, dir);
    result.saved = 0;
    auto rc = std::make_unique<Recovery>();
    rc->input = input;
    rc->overwrite = opt.overwrite;
    auto out = std::make_unique<BlockOutcome>();
    // Blocks sampled ahead together, every (block, sub-carrier) pair a piece of its own.
    constexpr int32_t kBatch = 16;
    std::vector<SlotGrid> grids(static_cast<size_t>(std::min(nblock > 0 ? nblock : 0, kBatch)));
    std::vector<std::array<int, kNumSub>> walks(grids.size());
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    std::array<uint32_t, kCodeLen> cb{}; // outer code word, carried across blocks

    int32_t last_b = -1;
    for (int32_t b = 0; b < nblock; ++b) {
        if (opt.cancel && opt.cancel->load()) {
            discard_recovery(dir, *rc);
            rep.flush_report();
            result.cancelled = true;
            return 0;
        }
        const int32_t slot = b % kBatch;
        if (slot == 0) {
            const int32_t nb = std::min(kBatch, nblock - b);
            parallel_for(nb * kNumSub, opt.threads, [&](int piece) {
                const int32_t i = piece / kNumSub;
                const int k = piece % kNumSub;
                walks[static_cast<size_t>(i)][static_cast<size_t>(k)] = sample_subcarrier(
                    b + i, k, frame_pos, tracks.dmamp, grids[static_cast<size_t>(i)]);
            });
        }
        const SlotGrid& grid = grids[static_cast<size_t>(slot)];
        int walk = 0; // the last sub-carrier's walk to fail, as sample_block gives it
        for (int r : walks[static_cast<size_t>(slot)])
            if (r != 0) walk = r;
        if (walk != 0) run.raise(walk);
        for (int j = 0; j < kCodeLen; ++j)
            read_chan_val(grid, tracks.dif7n, j, vecs[static_cast<size_t>(j)].data());
        run.ilc = decode_block_vectors(vecs.data(), cb.data(), mode, *out);
        if (run.ilc == '-' && opt.second_chance) {
            std::array<uint32_t, kCodeLen> amp{};
            const int namp = amplitude_erasures(grid, tracks.dmamp, amp.data());
            if (retry_with_amplitude_erasures(amp.data(), namp, mode, *out)) {
                run.ilc = '+';
                result.saved += 1;
            }
        }
        rep.put(block_line(b, *out));
        const uint16_t* data = out->accepted ? out->corrected.data() : out->received.data();
        const int r = recover_block(run, *rc, data, out->ndata, b, nblock);
        if (r < 0) {
            rep.flush_report();
            return kStatusOpenOutput;
        }
        if (out->amp_erasures > 0) {
            rep.print("   %c  saved: %d amplitude erasures\n", run.ilc, out->amp_erasures);
        } else {
            rep.print("   %c\n", run.ilc);
        }
        last_b = b;
        if (r == 1) break;
    }
    summarise_recovery(run, *rc, nblock, last_b);
    if (result.saved > 0)
        rep.message_f("%d %s saved by amplitude erasures\n", result.saved,
                      result.saved == 1 ? "block" : "blocks");
    result.status = run.status;
    result.nbad = run.nbad;
    result.decoded = last_b + 1;
    result.out_name = rc->out_name;
    result.bytes_written = rc->nwritten;
    result.file_written = rc->opened;
    result.header_good = rc->hdr_good;
    result.file_len = rc->opened ? rc->file_len : -1;
    result.complete = rc->complete || (rc->hdr_good && rc->nwritten >= rc->file_len);
    result.write_failed = rc->write_failed;
    result.spans = std::move(rc->spans);
    return 0;
}

} // namespace tolvane
