// The block loop: for each block, symbol sampling, decisions and outer decoding, the report
// line and the block's share of the recovered file; then the summary.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "blocks/blocks.h"
#include "parallel/parallel_for.h"
#include "report/status.h"
#include "sync/sync.h"

namespace tolvane {

namespace {

// Inner-code changes in most of a block's symbols: what a block read at the wrong time gives.
constexpr int64_t kSplitSkew = 30; // block length off by more than this: a slip inside
constexpr int kSplitStep = 10;     // split points tried, in slots

bool mostly_changed(const BlockOutcome& o) {
    return 2 * o.tally.hist[0] < kCodeLen;
}

// One decoding of block b from slot grids: slots before `split` from `early`, the others from
// `late`. Returns whether the sampling walks succeeded; the outcome and code word in out, cw.
// The grid the decoding read goes to `grid`.
bool decode_from_grids(const Tracks& tracks, const SlotGrid& early, const SlotGrid& late, int split,
                       const ModeDecision& mode, std::array<uint32_t, kCodeLen>& cw,
                       BlockOutcome& out, char& flag, SlotGrid& grid) {
    grid = late;
    for (int k = 0; k < kNumSub; ++k)
        for (int i = 0; i < split && i < kSlots; ++i) {
            grid.pos[k][i] = early.pos[k][i];
            grid.mark[k][i] = early.mark[k][i];
        }
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    for (int j = 0; j < kCodeLen; ++j)
        read_chan_val(grid, tracks.dif7n, j, vecs[static_cast<size_t>(j)].data());
    flag = decode_block_vectors(vecs.data(), cw.data(), mode, out);
    return true;
}

// Slots of block b on every sub-carrier from the framing positions p0[k] and p1[k]. Returns
// false when a walk failed.
bool grid_between(const Tracks& tracks, const std::array<int32_t, kNumSub>& p0,
                  const std::array<int32_t, kNumSub>& p1, SlotGrid& grid) {
    std::array<std::vector<int32_t>, kNumSub> fp;
    bool ok = true;
    for (int k = 0; k < kNumSub; ++k) {
        fp[k] = {p0[k], p1[k]};
        if (sample_subcarrier(0, k, fp, tracks.dmamp, grid) != 0) ok = false;
    }
    return ok;
}

// The code word positions an outer decoding was given as erasures.
std::array<bool, kCodeLen> erased_positions(const BlockOutcome& o) {
    std::array<bool, kCodeLen> erased{};
    for (int i = 0; i < o.n && i < kCodeLen; ++i)
        if (o.elist[static_cast<size_t>(i)] < static_cast<uint32_t>(kCodeLen))
            erased[o.elist[static_cast<size_t>(i)]] = true;
    return erased;
}

// Changes an accepted decoding made outside its erasures.
int changes_outside_erasures(const BlockOutcome& o) {
    const std::array<bool, kCodeLen> erased = erased_positions(o);
    int e = 0;
    for (size_t p = 0; p < erased.size(); ++p)
        if (!erased[p] && o.word[p] != o.decided[p]) ++e;
    return e;
}

// Whether the outer code vouches for an accepted decoding. A word that is no code word at all (the
// symbols read at the wrong time, or audio from elsewhere) still decodes, within e changes outside
// its n erasures, with a probability of about C(306 - n, e) 306^e / 307^(k1 - n): the share of
// all words that the spheres around the code words cover. Near the code's capacity that share is
// large (with two check symbols to spare and one change, nearly every word decodes), so a decoding
// picked from many tried timings must leave it below 2^-30. (Basic double operations in a fixed
// order: the same on every machine.)
bool outer_vouches(const BlockOutcome& o, int32_t k1) {
    const int e = changes_outside_erasures(o);
    const int spare = k1 - o.n;
    if (spare - e <= 0) return false;
    // 307^spare / (C(306 - n, e) 306^e): the e factors of the sphere first (the value stays far
    // above the smallest double), then the spare check symbols until the bound is passed (so it
    // never overflows).
    const int m = kCodeLen - o.n;
    double odds = 1.0;
    for (int i = 0; i < e; ++i)
        odds = odds * 307.0 / 306.0 / (static_cast<double>(m - i) / (i + 1));
    for (int i = e; i < spare && odds < 0x1p30; ++i) odds *= 307.0;
    return odds >= 0x1p30;
}

// Whether an accepted decoding was checked by nothing: its erasures left fewer check symbols than
// the erasure lists keep in reserve (only the most doubtful symbols, erased whatever their number,
// reach so far), and its changes outside them used up the rest. The outer decoder then takes
// nearly any word it is given; over many receptions through fading and noise, none of the
// decodings so made was the block sent.
bool unchecked_decoding(const BlockOutcome& o, const ModeDecision& mode) {
    const int spare = mode.k1 - o.n;
    return spare < err_margin[static_cast<size_t>(std::clamp(mode.mode, 0, 3))] &&
           2 * changes_outside_erasures(o) >= spare;
}

// Symbols of an accepted decoding that carry no signal (silent[j] for channel symbol j) and that
// it kept as they were read, neither erased nor changed by the outer code: in all, and those that
// read as the word most of the block's silent symbols read as (digital silence reads as one word).
struct KeptSilent {
    int kept = 0;
    int as_silence = 0;
};
KeptSilent kept_silent(const BlockOutcome& o, const std::array<bool, kCodeLen>& silent) {
    const std::array<bool, kCodeLen> erased = erased_positions(o);
    // The word the silent symbols read as most often (the smallest of equally common ones).
    std::vector<uint32_t> read;
    for (int j = 0; j < kCodeLen; ++j)
        if (silent[static_cast<size_t>(j)])
            read.push_back(o.decided[static_cast<size_t>(kCodeLen - 1 - j)]);
    std::sort(read.begin(), read.end());
    uint32_t word = 0;
    size_t most = 0;
    for (size_t i = 0; i < read.size();) {
        size_t e = i;
        while (e < read.size() && read[e] == read[i]) ++e;
        if (e - i > most) {
            most = e - i;
            word = read[i];
        }
        i = e;
    }
    KeptSilent k;
    for (int j = 0; j < kCodeLen; ++j) {
        const size_t p = static_cast<size_t>(kCodeLen - 1 - j);
        if (!silent[static_cast<size_t>(j)] || erased[p] || o.word[p] != o.decided[p]) continue;
        ++k.kept;
        if (o.decided[p] == word) ++k.as_silence;
    }
    return k;
}
// A decoding the outer code does not vouch for may keep no more than one silent symbol; any
// decoding, no more of them reading as the silence word than chance allows (each is right with a
// chance of 1 in 307).
constexpr int kKeptSilent = 2;
inline int kept_as_silence_limit(int nsilent) {
    return 4 + nsilent / 16;
}

// Whether an accepted decoding can be believed on its own: most symbols unchanged by the inner
// code, no slip inside it, no stretch of audio from elsewhere.
bool trusted(const BlockOutcome& o) {
    return o.accepted && !mostly_changed(o) && !slip_signature(o.decided, o.word).slipped() &&
           foreign_run(o) < kForeignRun;
}

// The accepted decodings of one block under different timings. The best is the trusted one with
// the fewest outer-code changes (then inner-code changes; then the first): the outer-code changes
// count the symbols read at the wrong time, and the timing that reads each symbol where it is has
// the fewest. It stands only when no decoding to another code word comes close to it: within
// kAmbiguity changes (outer and inner code changes together), or, between two of the tried
// timings, within kAmbiguity outer-code changes and kInnerAmbiguity inner-code changes. Two
// timings a slot apart that both read well (a slip right beside a framing sequence, or a sequence
// re-timed wrongly) leave the block's place in time undecided; a block short of two slots, read
// from its start and from its end, has two damaged symbols either way (slip damage at one end,
// the framing sequence read as data at the other), and the right one can take a few more inner
// changes. (The block's first decoding, at the timing the re-timing replaced, is held to the first
// rule only: a slip of whole slots leaves it a clean reading of the shifted code word. Decodings
// the inner code changed in most symbols read the sub-carriers at different times: they count for
// neither.)
constexpr int kAmbiguity = 3;
constexpr int kInnerAmbiguity = 24; // four changes in each of six symbols
struct Candidates {
    std::unique_ptr<BlockOutcome> best = std::make_unique<BlockOutcome>();
    std::unique_ptr<SlotGrid> best_grid = std::make_unique<SlotGrid>();
    std::array<uint32_t, kCodeLen> best_cw{};
    char best_flag = '-';
    bool have = false;
    int best_split = -1;     // split point of the best, -1: not a split decoding
    bool best_tried = false; // the best is one of the tried timings
    int split_at = -1;       // the split point with the fewest changes (trusted or not)
    int split_cost = 0;
    // Every decoding seen: its word, outer and inner code changes.
    struct Seen {
        std::array<uint32_t, kCodeLen> word;
        int oc, inner;
        bool tried;
    };
    std::vector<Seen> words;

    // Offers a decoding read from `grid`; returns whether it is the best so far. One of the tried
    // timings (`tried`: not the block's first decoding) is believed only where the outer code
    // vouches for it; none whose grid puts a framing sequence elsewhere than the framing
    // sequence is found (a shifted code word) is believed.
    bool offer(const BlockOutcome& cand, const std::array<uint32_t, kCodeLen>& cw, char flag,
               int split, bool tried, int32_t k1, const SlotGrid& grid, const Tracks& tracks) {
        if (!cand.accepted || mostly_changed(cand)) return false;
        const int cost = cand.oc + cand.tally.changes;
        words.push_back({cand.word, cand.oc, cand.tally.changes, tried});
        if (split >= 0 && (split_at < 0 || cost < split_cost)) {
            split_at = split;
            split_cost = cost;
        }
        if (!trusted(cand) || (tried && !outer_vouches(cand, k1))) return false;
        if (framing_places(grid, tracks.dif7n).misplaced()) return false;
        if (have && (cand.oc > best->oc ||
                     (cand.oc == best->oc && cand.tally.changes >= best->tally.changes)))
            return false;
        *best = cand;
        *best_grid = grid;
        best_cw = cw;
        best_flag = flag;
        best_split = split;
        best_tried = tried;
        have = true;
        return true;
    }
    bool ambiguous() const {
        const int oc = best->oc, inner = best->tally.changes;
        for (const Seen& w : words)
            if (w.word != best->word && (w.oc + w.inner < oc + inner + kAmbiguity ||
                                         (best_tried && w.tried && w.oc < oc + kAmbiguity &&
                                          w.inner < inner + kInnerAmbiguity)))
                return true;
        return false;
    }
};

// A block decoded under suspect timing, decoded again with the re-timed framing positions
// `retimed` (from the outer code word as it was before the block), and, when a slip inside the
// block leaves its two ends at different times, with the slots before a split point timed from
// its start and the others from its end; the first decoding `out` is one of the candidates. The
// best (see Candidates) stands when it can be trusted and is not ambiguous; otherwise the block
// is bad. (`suspect` false: a block with a slip inside it whose framing positions were not
// re-timed.) Returns whether another decoding replaced the first.
// `grid` is the grid of the first decoding; it becomes that of the decoding that replaces it.
bool redecode_suspect(int32_t b, bool suspect, const Tracks& tracks,
                      const std::array<std::vector<int32_t>, kNumSub>& retimed,
                      const ModeDecision& mode, const std::array<uint32_t, kCodeLen>& cb_before,
                      std::array<uint32_t, kCodeLen>& cb, BlockOutcome& out, SlotGrid& grid,
                      BlockRun& run) {
    Candidates pool;
    pool.offer(out, cb, run.block_flag, -1, false, mode.k1, grid, tracks);

    const size_t n = retimed[0].size();
    const size_t i0 = static_cast<size_t>(b), i1 = i0 + 1;
    std::array<int32_t, kNumSub> p0{}, p1{}, q0{}, q1{};
    int64_t period = 0; // a neighbouring block's length on sub-carrier 0
    if (i1 + 1 < n) period = static_cast<int64_t>(retimed[0][i1 + 1]) - retimed[0][i1];
    if (period == 0 && i0 >= 1) period = static_cast<int64_t>(retimed[0][i0]) - retimed[0][i0 - 1];
    for (int k = 0; k < kNumSub; ++k) {
        p0[k] = retimed[k][i0];
        p1[k] = retimed[k][i1];
        q0[k] = static_cast<int32_t>(p1[k] - period); // the start, timed from the end
        q1[k] = static_cast<int32_t>(p0[k] + period); // the end, timed from the start
    }
    auto cand = std::make_unique<BlockOutcome>();
    auto early = std::make_unique<SlotGrid>();
    auto late = std::make_unique<SlotGrid>();
    auto read = std::make_unique<SlotGrid>();
    std::array<uint32_t, kCodeLen> cw = cb_before;
    char flag = '-';
    if (grid_between(tracks, p0, p1, *early)) {
        decode_from_grids(tracks, *early, *early, 0, mode, cw, *cand, flag, *read);
        pool.offer(*cand, cw, flag, -1, true, mode.k1, *read, tracks);
    }
    const int64_t skew = static_cast<int64_t>(p1[0]) - p0[0] - period;
    if (period > 0 && (skew > kSplitSkew || skew < -kSplitSkew) &&
        grid_between(tracks, p0, q1, *early) && grid_between(tracks, q0, p1, *late)) {
        auto try_split = [&](int split) {
            cw = cb_before;
            decode_from_grids(tracks, *early, *late, split, mode, cw, *cand, flag, *read);
            pool.offer(*cand, cw, flag, split, true, mode.k1, *read, tracks);
        };
        // Split points every kSplitStep slots, then every slot around the best of them; split 0
        // times the whole block from its end, kSlots from its start.
        static_assert(kSlots % kSplitStep == 0);
        for (int split = 0; split <= kSlots; split += kSplitStep) try_split(split);
        if (pool.split_at >= 0) {
            const int centre = pool.split_at;
            for (int split = std::max(0, centre - kSplitStep + 1);
                 split < std::min(kSlots + 1, centre + kSplitStep); ++split)
                if (split != centre) try_split(split);
        }
    }
    const bool first_stands =
        pool.have && out.accepted && pool.best->word == out.word && trusted(out);
    const bool ambiguous = pool.have && pool.ambiguous();
    const bool good = pool.have && !ambiguous;
    const bool changed = good && !first_stands;
    if (changed) {
        out = *pool.best;
        grid = *pool.best_grid;
        cb = pool.best_cw;
        run.block_flag = pool.best_flag;
    }
    // Without a trusted decoding, the first stands as it is (the block loop's own checks judge
    // it); an ambiguous one is bad.
    const bool distrust = ambiguous && out.accepted && run.block_flag == '+';
    if (distrust) run.block_flag = '-';
    run.rep.flush_report();
    if (changed && suspect)
        run.rep.message_f("block %d decoded again with re-timed framing positions%s\n",
                          static_cast<int>(b), pool.best_split >= 0 ? " (split at a slip)" : "");
    else if (changed)
        run.rep.message_f("block %d decoded again with each side of a slip inside it timed from "
                          "its own end\n",
                          static_cast<int>(b));
    else if (distrust)
        run.rep.message_f("block %d counted bad: its timing is ambiguous (decodings a slot apart "
                          "give different data)\n",
                          static_cast<int>(b));
    else if (!pool.have && out.accepted && run.block_flag == '+' && mostly_changed(out)) {
        run.block_flag = '-';
        run.rep.message_f("block %d counted bad: decoded under inconsistent timing with inner "
                          "changes in most symbols\n",
                          static_cast<int>(b));
    }
    return changed;
}

// A decoded block beside a framing sequence in doubt (see BlockOptions::doubt), decoded again
// timed wholly from the sequence's doubtful place: counted bad when that gives an accepted
// decoding of other data.
void check_doubtful_timing(int32_t b, const Tracks& tracks,
                           const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                           const std::vector<uint8_t>& doubt,
                           const std::array<std::vector<int32_t>, kNumSub>& doubt_pos,
                           const ModeDecision& mode,
                           const std::array<uint32_t, kCodeLen>& cb_before, const BlockOutcome& out,
                           BlockRun& run) {
    const size_t n = doubt.size();
    const size_t i0 = static_cast<size_t>(b), i1 = i0 + 1;
    if (i1 >= n || frame_pos[0].size() < n || doubt_pos[0].size() < n) return;
    if (!doubt[i0] && !doubt[i1]) return;
    int64_t period = 0; // a neighbouring block's length on sub-carrier 0
    if (i1 + 1 < n) period = static_cast<int64_t>(frame_pos[0][i1 + 1]) - frame_pos[0][i1];
    if (period <= 0 && i0 >= 1)
        period = static_cast<int64_t>(frame_pos[0][i0]) - frame_pos[0][i0 - 1];
    if (period <= 0) return;
    auto grid = std::make_unique<SlotGrid>();
    auto cand = std::make_unique<BlockOutcome>();
    for (const size_t f : {i1, i0}) {
        if (!doubt[f]) continue;
        std::array<int32_t, kNumSub> p0{}, p1{};
        for (int k = 0; k < kNumSub; ++k) {
            const int64_t at = doubt_pos[k][f];
            p0[k] = static_cast<int32_t>(f == i1 ? at - period : at);
            p1[k] = static_cast<int32_t>(f == i1 ? at : at + period);
        }
        if (!grid_between(tracks, p0, p1, *grid)) continue;
        std::array<uint32_t, kCodeLen> cw = cb_before;
        char flag = '-';
        auto read = std::make_unique<SlotGrid>();
        decode_from_grids(tracks, *grid, *grid, 0, mode, cw, *cand, flag, *read);
        // Any accepted decoding counts: in noise most symbols are changed at either place.
        if (flag == '+' && cand->word != out.word) {
            run.block_flag = '-';
            run.rep.flush_report();
            run.rep.message_f("block %d counted bad: framing sequence %d, %s, puts the block where "
                              "it decodes to other data\n",
                              static_cast<int>(b), static_cast<int>(f),
                              doubt[f] == kDoubtMoved
                                  ? "found a slot or more from its place (not re-timed)"
                                  : "confirmed a slot or more away on too few sub-carriers to "
                                    "re-time it");
            return;
        }
    }
}

} // namespace

int decode_blocks(const Tracks& tracks, const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                  int32_t nblock, const ModeDecision& mode, const FileId& input,
                  const OutputDir& dir, Reporter& rep, BlocksResult& result,
                  const BlockOptions& opt) {
    rep.put(block_report_header);
    BlockRun run(rep, dir);
    result.saved = 0;
    result.soft_saved = 0;
    result.read_elsewhere.clear();
    auto rc = std::make_unique<Recovery>();
    rc->input = input;
    rc->overwrite = opt.overwrite;
    rc->taken_names = opt.taken_names;
    rc->nblock = nblock;
    rc->files = opt.files;
    auto out = std::make_unique<BlockOutcome>();
    // The blocks' slots: given, or sampled here for every block at once.
    const size_t nb = static_cast<size_t>(std::max<int32_t>(nblock, 0));
    BlockGrids own;
    const BlockGrids* slots = opt.grids;
    if (!slots || slots->grid.size() < nb || slots->walk.size() < nb) {
        own = sample_blocks(frame_pos, tracks.dmamp, nblock, opt.threads, opt.cancel);
        slots = &own;
    }
    std::vector<std::array<float, kNumSub>> vecs(kCodeLen);
    std::array<uint32_t, kCodeLen> cb{}; // outer code word, carried across blocks
    auto used = std::make_unique<SlotGrid>();

    // The transmission's level per sub-carrier, against which a silent block shows.
    const std::array<float, kNumSub> levels = transmission_levels(tracks.dmamp, frame_pos);
    // Each block's symbols that carry no signal, found for every block at once on the threads:
    // they depend on the block's own slots and the levels alone.
    std::vector<std::array<bool, kCodeLen>> silent_at(nb);
    std::vector<int> silent(nb);
    parallel_for(static_cast<int>(nb), opt.threads, [&](int b) {
        if (opt.cancel && opt.cancel->load(std::memory_order_relaxed)) return; // seen below
        const size_t i = static_cast<size_t>(b);
        silent_flags(slots->grid[i], tracks.dmamp, levels, silent_at[i]);
        silent[i] = static_cast<int>(std::count(silent_at[i].begin(), silent_at[i].end(), true));
    });
    int32_t last_b = -1;
    bool unplaced = false; // no block's number can be trusted from here on
    bool extra = false;    // more blocks than the file needs, the count not in doubt
    bool seen_bad = false; // a block after block 0 was bad
    std::array<uint32_t, kCodeLen> prev_word{};
    auto any = [](const std::vector<uint8_t>* v) {
        return v && std::any_of(v->begin(), v->end(), [](uint8_t x) { return x != 0; });
    };
    const bool timing_irregular = any(opt.suspect) || any(opt.moved) || any(opt.doubt);
    for (int32_t b = 0; b < nblock; ++b) {
        if (opt.cancel && opt.cancel->load()) {
            discard_recovery(dir, *rc);
            rep.flush_report();
            result.cancelled = true;
            return 0;
        }
        const SlotGrid& grid = slots->grid[static_cast<size_t>(b)];
        int walk = 0; // the last sub-carrier's walk to fail, as sample_block gives it
        for (int r : slots->walk[static_cast<size_t>(b)])
            if (r != 0) walk = r;
        if (walk != 0) run.raise(walk);
        for (int j = 0; j < kCodeLen; ++j)
            read_chan_val(grid, tracks.dif7n, j, vecs[static_cast<size_t>(j)].data());
        const bool suspect = opt.retimed && opt.suspect &&
                             static_cast<size_t>(b) < opt.suspect->size() && (*opt.suspect)[b];
        const std::array<uint32_t, kCodeLen> cb_before = cb;
        run.block_flag = decode_block_vectors(vecs.data(), cb.data(), mode, *out);
        run.counted_bad_late = false;
        *used = grid;           // the grid the decoding that stands was read from
        bool redecoded = false; // the decoding is not from the block's own grid
        if (suspect)
            redecoded = redecode_suspect(b, true, tracks, *opt.retimed, mode, cb_before, cb, *out,
                                         *used, run);
        // A block read with a slip inside it, not under suspect timing (the framing positions
        // were confirmed where they are, so the block is just shorter or longer than the others):
        // decoded again the same way.
        if (!suspect && opt.slip_rescue && run.block_flag == '+' &&
            slip_signature(out->decided, out->word).slipped())
            redecoded = redecode_suspect(b, false, tracks, frame_pos, mode, cb_before, cb, *out,
                                         *used, run);
        if (!suspect && run.block_flag == '+' && opt.doubt && opt.doubt_pos)
            check_doubtful_timing(b, tracks, frame_pos, *opt.doubt, *opt.doubt_pos, mode, cb_before,
                                  *out, run);
        // A block under suspect timing has had its second decoding; amplitude erasures are not
        // allowed to overrule a verdict reached there.
        if (run.block_flag == '-' && opt.second_chance && !suspect) {
            std::array<uint32_t, kCodeLen> amp{};
            const int namp = amplitude_erasures(grid, tracks.dmamp, amp.data());
            if (retry_with_amplitude_erasures(amp.data(), namp, mode, *out)) {
                run.block_flag = '+';
                result.saved += 1;
            }
        }
        // Last, the soft decisions, under the same conditions and only for a block the outer
        // decoder refused (never one a check above counted bad); what they accept goes through
        // the check of a doubtful framing sequence beside it and every check below, as a plain
        // decoding does.
        if (run.block_flag == '-' && !out->accepted && opt.soft_decisions && !suspect &&
            soft_decode_block(vecs.data(), mode, *out)) {
            run.block_flag = '+';
            result.soft_saved += 1;
            if (opt.doubt && opt.doubt_pos)
                check_doubtful_timing(b, tracks, frame_pos, *opt.doubt, *opt.doubt_pos, mode,
                                      cb_before, *out, run);
        }
        // A block with more symbols that carry no signal than its code could even erase cannot
        // have been decoded right, however the outer decoder took it (silence reads as one
        // channel word, and a constant word is a code word): counted bad, with --strict too, as
        // a safeguard. (A block saved with amplitude erasures had its silent symbols erased.)
        if (run.block_flag == '+' && out->amp_erasures == 0) {
            const int nsilent = silent[static_cast<size_t>(b)];
            if (nsilent > mode.k1) {
                run.block_flag = '-';
                out->accepted = false;
                rep.message_f("block %d counted bad: %d of its symbols carry no signal\n",
                              static_cast<int>(b), nsilent);
            }
        }
        // A decoding the outer code cannot vouch for (its check symbols nearly all spent on
        // erasures) has next to nothing to check its other symbols with: if it kept symbols that
        // carry no signal as the silence read them, each is right only by chance (one in 307),
        // and the outer decoder has most likely landed on another code word. And digital silence
        // reads as one word throughout, and a constant word is a code word: a block mostly silent
        // but within what its code could erase decodes to a word near the constant one, vouched
        // for or not, keeping most silent symbols as that one word. Either: counted bad (with
        // --strict too). A decoding from other timings than the block's own grid was vouched for
        // already.
        if (run.block_flag == '+' && out->amp_erasures == 0 && !redecoded &&
            silent[static_cast<size_t>(b)] >= kKeptSilent) {
            const int nsilent = silent[static_cast<size_t>(b)];
            const KeptSilent k = kept_silent(*out, silent_at[static_cast<size_t>(b)]);
            if ((k.kept >= kKeptSilent && !outer_vouches(*out, mode.k1)) ||
                k.as_silence > kept_as_silence_limit(nsilent)) {
                // Its bytes still go where a decoded block's go (the header block's name among
                // them), as for a block the file checks find bad.
                run.counted_bad_late = true;
                rep.message_f("block %d counted bad: %d of its symbols carry no signal and were "
                              "decoded as the silence read them\n",
                              static_cast<int>(b), k.kept);
            }
        }
        // A decoding checked by nothing (its erasures ate into the reserve of check symbols and
        // its corrections spent the rest): counted bad, with --strict too. Its bytes still go to
        // the file, as for a block the file checks find bad.
        if (run.block_flag == '+' && out->amp_erasures == 0 && !redecoded &&
            !run.counted_bad_late && unchecked_decoding(*out, mode)) {
            run.counted_bad_late = true;
            if (out->n >= mode.k1)
                rep.message_f("block %d counted bad: its %d erasures took all its check symbols, "
                              "so nothing checked its decoding\n",
                              static_cast<int>(b), out->n);
            else
                rep.message_f("block %d counted bad: its %d erasures left %d of its %d check "
                              "symbols and its corrections used them up, so nothing checked its "
                              "decoding\n",
                              static_cast<int>(b), out->n, mode.k1 - out->n, mode.k1);
        }
        // A decoding whose corrections read as its own symbols shifted holds a slip inside the
        // block and may have taken the shifted side for the truth; one that changed a long
        // stretch of cleanly received symbols holds audio from elsewhere. Either: counted bad.
        if (run.block_flag == '+') {
            const SlipSignature sig = slip_signature(out->decided, out->word);
            const int foreign = sig.slipped() ? 0 : foreign_run(*out);
            if (sig.slipped()) {
                rep.message_f("block %d counted bad: %d of its corrections were read %d %s off "
                              "(a slip of the recording inside it)\n",
                              static_cast<int>(b), sig.run, std::abs(sig.shift),
                              std::abs(sig.shift) == 1 ? "slot" : "slots");
            } else if (foreign >= kForeignRun) {
                rep.message_f("block %d counted bad: %d symbols in a row were received cleanly "
                              "and decoded otherwise (audio from elsewhere in the recording)\n",
                              static_cast<int>(b), foreign);
            }
            const bool moved = !sig.slipped() && foreign < kForeignRun && opt.moved &&
                               static_cast<size_t>(b) < opt.moved->size() && (*opt.moved)[b];
            if (moved)
                rep.message_f("block %d counted bad: the timing around it jumps and comes back "
                              "(sections of the recording moved, or slips that cancel)\n",
                              static_cast<int>(b));
            // (The decoding's data still goes to the file, as for any block counted bad after
            // the outer decoder accepted it: the best guess there is.)
            if (sig.slipped() || foreign >= kForeignRun || moved) run.block_flag = '-';
        }
        // A grid a whole number of slots off its framing sequences reads the code word shifted,
        // which decodes cleanly to other data: counted bad, with --strict too.
        if (run.block_flag == '+') {
            const FramingPlaces fp = framing_places(*used, tracks.dif7n);
            if (fp.misplaced()) {
                const int shift = fp.start_shift != 0 ? fp.start_shift : fp.end_shift;
                rep.message_f("block %d counted bad: its framing sequence %d lies %d %s %s the "
                              "place its symbols were read from (the code word read shifted)\n",
                              static_cast<int>(b),
                              static_cast<int>(fp.start_shift != 0 ? b : b + 1), std::abs(shift),
                              std::abs(shift) == 1 ? "slot" : "slots",
                              shift > 0 ? "after" : "before");
                run.block_flag = '-';
            }
        }
        // With more blocks than the file needs, a sign of a slip among the file's blocks (a bad
        // one before, irregular timing, or a block read twice) may mean a block or more was
        // inserted there: the blocks after it would carry the numbers of the blocks before them.
        if (extra && !unplaced && run.block_flag == '+' &&
            (timing_irregular || seen_bad || out->word == prev_word)) {
            unplaced = true;
            rep.flush_report();
            rep.message_f("block %d counted bad: the file needs fewer blocks than lie between the "
                          "leader and the trailer, and a slip may lie before this one: from here "
                          "on no block is counted good, since none can be placed in the file for "
                          "sure\n",
                          static_cast<int>(b));
        }
        // Its bytes still go where a decoded block's go: the best guess there is.
        if (unplaced && run.block_flag == '+') run.counted_bad_late = true;
        if (redecoded) result.read_elsewhere.push_back({b, out->levels});
        rep.put(block_line(b, *out));
        const uint16_t* data = out->accepted ? out->corrected.data() : out->received.data();
        const int r = recover_block(run, *rc, data, out->ndata, b, nblock);
        if (r < 0) {
            rep.flush_report();
            return kStatusOpenOutput;
        }
        if (b == 0 && opt.from_leader && !rc->hdr_good) {
            discard_recovery(dir, *rc);
            rep.flush_report();
            result.abandoned = true;
            return 0;
        }
        // Safeguard, with --strict too: a block 0 that decodes cleanly but is no file header is
        // another block (the transmission's start lost with its first block): the later blocks'
        // numbers are then as wrong as its own.
        if (b == 0 && rc->not_a_header && !unplaced) {
            unplaced = true;
            rep.flush_report();
            rep.message("block 0 decodes cleanly but holds no file header, so it is not the "
                        "transmission's first block (the start of the transmission may be lost): "
                        "no later block is counted good, since none can be placed in the file "
                        "for sure");
        }
        if (b == 0 && r == 0 && !rc->hdr_good && !unplaced && opt.unplaced_without_header) {
            unplaced = true;
            rep.flush_report();
            rep.message("block 0 is bad, so nothing checks the number of blocks: no later "
                        "block is counted good, since none can be placed in the file for sure");
        }
        if (b == 0 && r == 0 && !rc->hdr_good && !unplaced && opt.mode_in_doubt) {
            unplaced = true;
            rep.flush_report();
            rep.message("block 0 is bad and the mode vote is weak and unclear, so nothing checks "
                        "the mode the blocks were decoded in: no later block is counted good");
        }
        if (b == 0 && r == 0 && rc->hdr_good && !unplaced && out->ndata > 0) {
            const int64_t rest = rc->file_len - rc->nwritten;
            const int64_t needed = 1 + (rest + out->ndata - 1) / out->ndata;
            // Fewer blocks than the file needs: some were lost, and which is not known.
            // More: the transmission may go on after the file (recorded twice, or a later
            // trailer), unless the identification words that end a transmission are missing
            // after the file's last block while readable after the train's last.
            bool doubt = needed > nblock && !opt.from_leader;
            if (needed < nblock) {
                const auto& at = opt.retimed ? *opt.retimed : frame_pos;
                const IdentificationWords end = identification_words(
                    tracks.dif7n.data(), at.data(), static_cast<int32_t>(needed) + 1, mode.mode);
                const IdentificationWords last =
                    identification_words(tracks.dif7n.data(), at.data(), nblock + 1, mode.mode);
                doubt = end.after <= kIdentificationChance && last.after >= kIdentificationSeen;
                extra = !doubt;
            }
            if (doubt) {
                unplaced = true;
                rep.flush_report();
                rep.message_f("block 0 gives a file of %lld blocks, but %d lie between the leader "
                              "and the trailer (a slip of a block or more): no later block is "
                              "counted good, since none can be placed in the file for sure\n",
                              static_cast<long long>(needed), static_cast<int>(nblock));
            }
        }
        seen_bad = seen_bad || (b > 0 && !rc->spans.empty() && !rc->spans.back().good);
        prev_word = out->word;
        if (out->amp_erasures > 0) {
            rep.print("   %c  saved: %d amplitude erasures\n", run.block_flag, out->amp_erasures);
        } else if (out->soft_erasures >= 0) {
            rep.print("   %c  saved: soft decisions, %d erasures, %d changes\n", run.block_flag,
                      out->soft_erasures, out->soft_changes);
        } else {
            rep.print("   %c\n", run.block_flag);
        }
        last_b = b;
        if (r == 1) break;
    }
    summarise_recovery(run, *rc, nblock, last_b);
    if (result.saved > 0)
        rep.message_f("%d %s saved by amplitude erasures\n", result.saved,
                      result.saved == 1 ? "block" : "blocks");
    if (result.soft_saved > 0)
        rep.message_f("%d %s saved by soft decisions\n", result.soft_saved,
                      result.soft_saved == 1 ? "block" : "blocks");
    result.status = run.status;
    result.nbad = run.nbad;
    result.decoded = last_b + 1;
    result.out_name = rc->out_name;
    result.bytes_written = rc->stored;
    result.file_written = rc->opened;
    result.header_good = rc->hdr_good;
    result.file_len = rc->opened ? rc->file_len : -1;
    result.complete = rc->complete || (rc->hdr_good && rc->nwritten >= rc->file_len);
    result.write_failed = rc->write_failed;
    result.block_files_failed = rc->block_file_failure.any();
    result.spans = std::move(rc->spans);
    return 0;
}

} // namespace tolvane
