// Decisions of a block's channel symbols, the erasure lists, the outer decoding with its
// acceptance rule, and the block's report line.
#include <algorithm>
#include <cstdio>

#include "blocks/blocks.h"
#include "blocks/blocks_internal.h"
#include "coding/inner_code.h"
#include "coding/outer_code.h"

namespace tolvane {

namespace {

// Turns a block's channel symbols into an outer code word, corrects it and judges whether the
// result stands. Symbols the hard decision leaves in doubt are decoded again with erasures or
// given up, and the doubtful ones land in four lists of the block's tally. The lists are merged,
// most doubtful first, into the erasures for the outer decoder, whose count of changes decides
// acceptance. A refused block can be tried again with amplitude erasures put first; that retry
// starts from the decisions and lists the first decoding left in the outcome.
constexpr int kDataCandidates = 261;  // rows an erasure decoder may choose at a data position
constexpr int kCheckCandidates = 306; // at a check position

// One erasure decoding with n erased sub-carriers (1..4). On refusal the result is negative,
// the distance 0 and the flag 1 (unreliable).
int erasure_decode(int n, const float* cv, int count, uint16_t emask, float* dist, int* flag) {
    *dist = 0.0f;
    *flag = 1;
    int ne = 0;
    uint16_t pmask = 0;
    switch (n) {
    case 1:
        return nearest_word_1_erasure(cv, dist, count, flag, &ne, emask, &pmask);
    case 2:
        return nearest_word_2_erasures(cv, dist, count, flag, &ne, emask, &pmask);
    case 3:
        return nearest_word_3_erasures(cv, dist, count, flag, &ne, emask, &pmask);
    default:
        return nearest_word_4_erasures(cv, dist, count, flag, &ne, emask, &pmask);
    }
}

// Two decodings agree when they chose the same channel word.
inline bool agree(int a, int b) {
    // The sign test keeps two refusals with the same negative code from passing as an agreement.
    return a >= 0 && a == b;
}

// A position settled without agreement: unreliable (or refused) decodings are erased outright,
// reliable ones go to `list`; the decoded value is kept in the code word either way.
void settle_unagreed(uint32_t p, int r, int flag, uint32_t* cw, BlockTally& t, uint32_t* list,
                     int& nlist) {
    if (r < 0 || flag != 0) {
        t.list1[static_cast<size_t>(t.n1++)] = p;
    } else {
        list[nlist++] = p;
    }
    // After a refusal the position keeps what cw held before, which in the block loop is the word
    // carried over from earlier blocks.
    if (r >= 0) cw[p] = static_cast<uint32_t>(r);
}

} // namespace

// Each symbol adds at most one entry to the four lists, so the merged erasure list holds no
// position twice.
void decide_symbol(const float* cv, int j, int32_t iidx_mn1, BlockTally& t, uint32_t* cw) {
    // Channel symbols run backwards through the code word: symbol 0 sits at position kCodeLen - 1,
    // the last symbol at 0.
    const uint32_t p = static_cast<uint32_t>(kCodeLen - 1 - j);
    const int count = (j < kCodeLen - iidx_mn1) ? kDataCandidates : kCheckCandidates;
    int nchg = 0;
    uint16_t ecount = 0;
    uint16_t emask = 0;
    const int r0 = decide_hard(cv, &nchg, &ecount, &emask);

    if (r0 >= 0 && nchg == 0) {
        cw[p] = static_cast<uint32_t>(r0);
        t.hist[0] += 1;
        t.clean[p] = 1;
        return;
    }
    // With five or more erasures no decoding is tried, as four is the most erasure_decode handles;
    // cw[p] keeps its old value.
    if (ecount >= 5) {
        t.list1[static_cast<size_t>(t.n1++)] = p;
        return;
    }
    float dist = 0.0f;
    int flag = 1;
    // Four erasures leave no higher step to compare with, so this single decoding is settled by
    // its flag alone.
    if (ecount == 4) {
        const int r = erasure_decode(4, cv, count, emask, &dist, &flag);
        settle_unagreed(p, r, flag, cw, t, t.list2.data(), t.n2);
        return;
    }

    // Escalate through more erasures until two successive decodings agree.
    int n = (r0 >= 0) ? nchg + 1 : std::max<int>(ecount, 1);
    // A refused hard decision is negative and matches nothing, so at least two erasure decodings
    // are then needed. With one change instead, n starts at 2, and a result equal to r0 ends the
    // loop at once.
    int before = r0;
    int s = -1;
    for (;;) {
        const int r = erasure_decode(n, cv, count, emask, &dist, &flag);
        if (agree(r, before)) {
            s = r;
            break;
        }
        before = r;
        if (n < 3) {
            ++n;
            continue;
        }
        // The last step compares four erasures with three. An agreement this late is accepted but
        // also noted in list 4 with its distance, so the position can still be erased if there is
        // room.
        const int r4 = erasure_decode(4, cv, count, emask, &dist, &flag);
        if (agree(r4, before)) {
            t.list4[static_cast<size_t>(t.n4++)] = {p, dist};
            s = r4;
            n = 4;
            break;
        }
        settle_unagreed(p, r4, flag, cw, t, t.list3.data(), t.n3);
        return;
    }

    switch (n) {
    case 2: {
        // Confirm a two-erasure agreement with one more erasure.
        const int r3 = erasure_decode(3, cv, count, emask, &dist, &flag);
        if (agree(r3, s)) {
            cw[p] = static_cast<uint32_t>(s);
            t.hist[1] += 1;
            t.changes += 1;
            return;
        }
        // The third erasure overturned the earlier agreement, so s is dropped and only the three-
        // and four-erasure results can still settle the symbol.
        const int r4 = erasure_decode(4, cv, count, emask, &dist, &flag);
        if (agree(r4, r3)) {
            t.list4[static_cast<size_t>(t.n4++)] = {p, dist};
            cw[p] = static_cast<uint32_t>(r3);
            t.hist[3] += 1;
            t.changes += 3;
            return;
        }
        settle_unagreed(p, r4, flag, cw, t, t.list3.data(), t.n3);
        return;
    }
    case 3:
        cw[p] = static_cast<uint32_t>(s);
        t.hist[2] += 1;
        t.changes += 2;
        return;
    default: // 4: already in list 4
        cw[p] = static_cast<uint32_t>(s);
        t.hist[3] += 1;
        t.changes += 3;
        return;
    }
}

// A Shell sort by falling distance, so that cutting the list short keeps the largest distances.
// The gaps are taken from the end of sort_gaps, which must hold 1 for the order to come out
// complete.
void sort_erasures(ErasureEntry* e, int n) {
    for (int g = static_cast<int>(sort_gaps.size()) - 1; g >= 0; --g) {
        const int gap = sort_gaps[static_cast<size_t>(g)];
        // Wide gaps are skipped for short lists: a gap of 4, for instance, is used only from 13
        // entries on.
        if (gap != 1 && n < 3 * gap + 1) continue;
        for (int i = gap; i < n; ++i) {
            const ErasureEntry v = e[i];
            int k = i;
            while (k >= gap && e[k - gap].dist < v.dist) {
                e[k] = e[k - gap];
                k -= gap;
            }
            e[k] = v;
        }
    }
}

int assemble_erasures(BlockTally& t, int32_t kk1, int32_t mode, uint32_t* list) {
    // Lists 3 and 4 stop at lim, which holds back check symbols for errors outside the erasures.
    // With kk1 = 40 and a margin of 4, they fill up to 36 entries, while list 2 may go on to 40.
    const int32_t lim = kk1 - err_margin[static_cast<size_t>(std::clamp(mode, 0, 3))];
    int n = 0;
    // List 1 goes in whatever its length, so n can exceed kk1; decode_block_vectors then refuses
    // the block.
    for (int i = 0; i < t.n1; ++i) list[n++] = t.list1[static_cast<size_t>(i)];
    for (int i = 0; i < t.n2 && n < kk1; ++i) list[n++] = t.list2[static_cast<size_t>(i)];
    for (int i = 0; i < t.n3 && n < lim; ++i) list[n++] = t.list3[static_cast<size_t>(i)];
    // Order matters only when list 4 does not fit whole.
    if (n + t.n4 > lim && t.n4 >= 2) sort_erasures(t.list4.data(), t.n4);
    for (int i = 0; i < t.n4 && n < lim; ++i) list[n++] = t.list4[static_cast<size_t>(i)].pos;
    return n;
}

char decode_block_vectors(const std::array<float, kNumSub>* vecs, uint32_t* cw,
                          const ModeDecision& mode, BlockOutcome& out) {
    const int32_t k1 = mode.k1;
    out.tally = BlockTally{};
    out.amp_erasures = 0;
    out.soft_erasures = -1;
    out.soft_changes = 0;
    std::copy(vecs, vecs + kCodeLen, out.levels.begin());
    for (int j = 0; j < kCodeLen; ++j)
        decide_symbol(vecs[j].data(), j, mode.iidx_mn1, out.tally, cw);
    out.n = assemble_erasures(out.tally, k1, mode.mode, out.elist.data());
    // Saved before decode_outer works on cw in place: the retry starts from this copy, and later
    // checks compare it with the corrected word.
    std::copy(cw, cw + kCodeLen, out.decided.begin());
    out.word = out.decided;
    out.ndata = std::clamp(kCodeLen - mode.iidx_mn1, 0, kCodeLen);
    for (int i = 0; i < out.ndata; ++i)
        out.received[static_cast<size_t>(i)] = static_cast<uint16_t>(cw[kCodeLen - 1 - i]);
    // Each error outside the erasures costs two check symbols. With k1 = 40 and 10 erasures, up to
    // 10 + 30 / 2 = 25 changes are accepted.
    out.oc = decode_outer(cw, out.n, out.elist.data(), mode.t1);
    // A refusal (negative result) is never accepted.
    out.accepted = out.n <= k1 && out.oc >= 0 && out.oc <= out.n + (k1 - out.n) / 2;
    if (out.accepted) {
        for (int i = 0; i < out.ndata; ++i)
            out.corrected[static_cast<size_t>(i)] = static_cast<uint16_t>(cw[kCodeLen - 1 - i]);
        std::copy(cw, cw + kCodeLen, out.word.begin());
        return '+';
    }
    return '-';
}

bool retry_with_amplitude_erasures(const uint32_t* amp, int namp, const ModeDecision& mode,
                                   BlockOutcome& out) {
    const int32_t room = mode.k1 - kRetryRoom;
    // A refusal here or further down leaves the outcome untouched, since it is written only after
    // the last test.
    if (namp <= 0 || namp > room) return false;
    std::array<uint32_t, kCodeLen> list{};
    std::array<bool, kCodeLen> erased{};
    int n = 0;
    auto add = [&](uint32_t p) {
        // An amplitude erasure may also stand in a tally list, so duplicates are dropped. Once
        // room is reached, later calls add nothing, which is why the most doubtful lists come
        // first.
        if (n < room && p < static_cast<uint32_t>(kCodeLen) && !erased[p]) {
            erased[p] = true;
            list[static_cast<size_t>(n++)] = p;
        }
    };
    const BlockTally& t = out.tally;
    for (int i = 0; i < namp; ++i) add(amp[i]);
    for (int i = 0; i < t.n1; ++i) add(t.list1[static_cast<size_t>(i)]);
    for (int i = 0; i < t.n2; ++i) add(t.list2[static_cast<size_t>(i)]);
    for (int i = 0; i < t.n3; ++i) add(t.list3[static_cast<size_t>(i)]);
    for (int i = 0; i < t.n4; ++i) add(t.list4[static_cast<size_t>(i)].pos);

    std::array<uint32_t, kCodeLen> cw = out.decided;
    const int oc = decode_outer(cw.data(), n, list.data(), mode.t1);
    if (oc < 0) return false;
    int outside = 0; // changes the erasures do not explain: errors the code had to find
    for (size_t i = 0; i < cw.size(); ++i)
        if (!erased[i] && cw[i] != out.decided[i]) ++outside;
    // Stricter than the first decoding's rule: with 20 check symbols left after the erasures, at
    // most 5 changes outside them pass, where the plain rule has room for 10.
    if (4 * outside > mode.k1 - n) return false;

    out.elist = list;
    out.n = n;
    out.oc = oc;
    out.accepted = true;
    // Above zero here, which is how the block loop recognises a block saved this way and passes
    // over its checks on silent symbols.
    out.amp_erasures = namp;
    out.word = cw;
    for (int i = 0; i < out.ndata; ++i)
        out.corrected[static_cast<size_t>(i)] = static_cast<uint16_t>(cw[kCodeLen - 1 - i]);
    return true;
}

std::string block_line(int32_t b, const BlockOutcome& out) {
    const BlockTally& t = out.tally;
    char buf[160];
    int len = std::snprintf(buf, sizeof buf, "%3u    %4u   %3uh  %3us  %3ut  %3uf    %3d  || ",
                            static_cast<unsigned>(b), static_cast<unsigned>(t.changes),
                            static_cast<unsigned>(t.n1), static_cast<unsigned>(t.n2),
                            static_cast<unsigned>(t.n3), static_cast<unsigned>(t.n4), out.oc);
    // A failed snprintf returns a negative length, taken as empty text. Even with every number at
    // full width the text fits buf, so len stays within it.
    std::string line(buf, static_cast<size_t>(std::max(len, 0)));
    for (int h : t.hist) {
        len = std::snprintf(buf, sizeof buf, " %3d", h);
        line.append(buf, static_cast<size_t>(std::max(len, 0)));
    }
    return line;
}

} // namespace tolvane
