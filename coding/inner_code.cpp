// Inner code over GF(9): encoder, table look-up, algebraic decoder, hard-decision and erasure
// decoders, and the mode identification decoders.
#include "coding/inner_code.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tolvane {

namespace {

inline int32_t add9(int32_t a, int32_t b) {
    return gf9add[a * 9 + b];
}
inline int32_t mul9(int32_t a, int32_t b) {
    return gf9mul[a * 9 + b];
}
inline int32_t sub9(int32_t a, int32_t b) {
    return gf9add[a * 9 + gf9addi[b]];
}
// alpha^(-k) for k = 0..7; the stored table leaves entry 0 unused (alpha^0 = 1).
inline int32_t inv_pow9(int k) {
    return k == 0 ? 1 : inva2[k];
}

} // namespace

int encode_inner(int32_t* chk, const uint32_t* info) {
    for (int j = 0; j < 4; ++j)
        if (info[j] > 8) return -1;
    for (int i = 0; i < 4; ++i) {
        int32_t p = 0;
        for (int j = 0; j < 4; ++j)
            p = add9(p, mul9(rgm2[i * 4 + j], static_cast<int32_t>(info[j])));
        chk[i] = p;
    }
    return 0;
}

uint32_t channel_symbol_number(const uint32_t* lo, const uint32_t* hi) {
    uint32_t n = 0;
    for (int k = 3; k >= 0; --k) n = n * 9u + hi[k];
    for (int k = 3; k >= 0; --k) n = n * 9u + lo[k];
    return n;
}

int channel_word_row(uint32_t num) {
    int lo = 0, hi = kCode2Rows - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const uint32_t v = code2_srt_sym_num[mid];
        if (v == num) return code2_srt_sym_num_idx[mid];
        if (v < num)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

int decode_inner(uint32_t* word, int ne, const uint32_t* elist) {
    for (int k = 0; k < 8; ++k)
        if (word[k] > 8) return -1;
    if (ne > 4) return -2;
    if (ne < 0) ne = 0; // a negative count lists nothing
    for (int i = 0; i < ne; ++i)
        if (elist[i] > 7) return -3;

    // Received spectrum R_i = sum_j r_j alpha^(ij); E starts as a copy (E_1..E_4 are syndromes).
    int32_t R[8], E[8];
    for (int i = 0; i < 8; ++i) {
        int32_t s = 0;
        for (int j = 0; j < 8; ++j)
            s = add9(s, mul9(static_cast<int32_t>(word[j]), expa2[(i * j) % 8]));
        R[i] = s;
        E[i] = s;
    }

    int32_t lam[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    int32_t B[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    int L = 0, r = 0;
    // Erasure locator: lam <- lam * (1 - alpha^p x).
    for (int i = 0; i < ne; ++i) {
        const int32_t ap = expa2[elist[i]];
        int32_t t[8];
        t[0] = lam[0];
        for (int d = 1; d < 8; ++d) t[d] = sub9(lam[d], mul9(ap, lam[d - 1]));
        std::memcpy(lam, t, sizeof lam);
        std::memcpy(B, lam, sizeof B);
        ++L;
        ++r;
    }

    // Berlekamp-Massey over the remaining syndromes.
    while (r < 4) {
        ++r;
        int32_t delta = 0;
        for (int i = 0; i <= (r < 7 ? r : 7); ++i) delta = add9(delta, mul9(lam[i], E[r - i]));
        if (delta == 0) {
            for (int d = 7; d > 0; --d) B[d] = B[d - 1];
            B[0] = 0;
            continue;
        }
        int32_t T[8];
        T[0] = lam[0];
        for (int d = 1; d < 8; ++d) T[d] = sub9(lam[d], mul9(delta, B[d - 1]));
        if (2 * L <= ne + r - 1) {
            L = r + ne - L;
            const int32_t dinv = inve2[delta];
            for (int d = 0; d < 8; ++d) B[d] = mul9(dinv, lam[d]);
        } else {
            for (int d = 7; d > 0; --d) B[d] = B[d - 1];
            B[0] = 0;
        }
        std::memcpy(lam, T, sizeof lam);
    }

    // Recursive extension of the error spectrum to E_5..E_7 and E_0.
    for (int rr = 5; rr <= 8; ++rr) {
        int32_t delta = 0;
        for (int i = 0; i <= 7; ++i) delta = add9(delta, mul9(lam[i], E[(rr - i + 8) % 8]));
        E[rr % 8] = sub9(E[rr % 8], delta);
    }

    // Code-word spectrum and inverse transform (factor 2 = 8^-1).
    int32_t C[8];
    for (int i = 0; i < 8; ++i) C[i] = sub9(R[i], E[i]);
    int changed = 0;
    uint32_t c[8];
    for (int i = 0; i < 8; ++i) {
        int32_t s = 0;
        for (int j = 0; j < 8; ++j) s = add9(s, mul9(inv_pow9((i * j) % 8), C[j]));
        c[i] = static_cast<uint32_t>(mul9(2, s));
    }
    for (int i = 0; i < 8; ++i)
        if (c[i] != word[i]) {
            word[i] = c[i];
            ++changed;
        }
    return changed;
}

int decide_hard(const float* x, int* nchg, uint16_t* ecount, uint16_t* emask) {
    uint32_t s[8];
    uint16_t cnt = 0, mask = 0;
    for (int k = 0; k < 8; ++k) {
        const float v = x[k];
        // Only values in [-4.5, 4.5) round to a level -4..4; anything else (NaN included) is an
        // erasure. Checking first keeps the integer conversion in range.
        if (!(v >= -4.5f && v < 4.5f)) {
            ++cnt;
            mask = static_cast<uint16_t>(mask | (1u << k));
            s[k] = 0;
            continue;
        }
        const int lo = static_cast<int>(std::floor(v));
        const int hi = static_cast<int>(std::ceil(v));
        const int lev = (static_cast<float>(hi) - v) <= (v - static_cast<float>(lo)) ? hi : lo;
        s[k] = static_cast<uint32_t>(lev + 4);
    }
    *ecount = cnt;
    *emask = mask;
    if (cnt > 0) return -1;

    const int row = channel_word_row(channel_symbol_number(s, s + 4));
    if (row >= 0) {
        *nchg = 0;
        return row;
    }
    uint32_t w[8];
    std::memcpy(w, s, sizeof w);
    const int ch = decode_inner(w, 0, nullptr);
    if (static_cast<unsigned>(ch) > 2u) return -2;
    const int row2 = channel_word_row(channel_symbol_number(w, w + 4));
    if (row2 < 0) return -3;
    *nchg = ch;
    return row2;
}

namespace {

// Levels of the channel words by position, rows padded with zeros to a multiple of 4.
constexpr int kRowsPad = 308;
struct LevelsByPosition {
    alignas(32) float v[8][kRowsPad];
};
constexpr LevelsByPosition make_levels_by_position() {
    LevelsByPosition t{};
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < kCode2Rows; ++j) t.v[k][j] = code2_vectors[j][k];
    return t;
}
constexpr LevelsByPosition kLevelsByPosition = make_levels_by_position();

// Shared body of the four erasure decoders: exhaustive search over the qualifying K-position
// patterns and the first `count` channel words, smallest squared distance over kept positions.
template <int K>
int decode_erased(const float* x, float* dist, int count, int* flag, int* nE, uint16_t emask,
                  uint16_t* pmask, const Code2Patterns<K>& pat, const float* thld) {
    constexpr int kPat = kNumPatterns<K>;
    if (count < 1 || count > kCode2Rows) return -1;
    bool any = false;
    for (int q = 0; q < kPat && !any; ++q) any = (pat.mask[q] & emask) == emask;
    if (!any) return -1;

    // Squared differences per position, position-major over all rows (padded), so that the
    // row loops have a fixed length and compile to vector code.
    alignas(32) double sq[8][kRowsPad];
    for (int k = 0; k < 8; ++k) {
        const double xk = x[k];
        const float* lv = kLevelsByPosition.v[k];
        for (int j = 0; j < kRowsPad; ++j) {
            const double d = xk - static_cast<double>(lv[j]);
            sq[k][j] = d * d;
        }
    }

    double best = 0.0;
    int best_row = -1, best_q = -1;
    alignas(32) double acc[kRowsPad];
    for (int q = 0; q < kPat; ++q) {
        const uint16_t m = pat.mask[q];
        if ((m & emask) != emask) continue;
        int kept[8 - K];
        int nk = 0;
        for (int k = 0; k < 8; ++k)
            if (!(m & (1u << k))) kept[nk++] = k;
        // Sum over kept positions in increasing position order, in one pass over the rows.
        const double* src[8 - K];
        for (int i = 0; i < 8 - K; ++i) src[i] = sq[kept[i]];
        for (int j = 0; j < kRowsPad; ++j) {
            double t = src[0][j];
#pragma GCC unroll 8
            for (int i = 1; i < 8 - K; ++i) t += src[i][j];
            acc[j] = t;
        }
        // Smallest sum of this pattern, over 4 independent lanes (vector minimum), then the
        // first row that reaches it. This picks the same row as a sequential scan that only
        // replaces the best on a strictly smaller sum.
        for (int j = count; j < kRowsPad; ++j) acc[j] = std::numeric_limits<double>::infinity();
        double lane[4] = {acc[0], acc[1], acc[2], acc[3]};
        for (int j = 4; j < kRowsPad; j += 4)
            for (int l = 0; l < 4; ++l) lane[l] = acc[j + l] < lane[l] ? acc[j + l] : lane[l];
        double mn = lane[0];
        for (int l = 1; l < 4; ++l) mn = lane[l] < mn ? lane[l] : mn;
        if (best_row < 0 || mn < best) {
            int j = 0;
            while (j < count - 1 && !(acc[j] == mn)) ++j;
            best = acc[j];
            best_row = j;
            best_q = q;
        }
    }

    const float d = static_cast<float>(std::sqrt(best));
    *dist = d;
    *nE = K;
    *pmask = pat.mask[best_q];
    *flag = d < thld[best_q] ? 0 : 1;
    return best_row;
}

// Mode identification decoder over one set of four words and its thresholds.
int decode_mode(const float* x, float* dist, float thr, const float (&w)[4][8],
                const std::array<float, 8>& thr1, const std::array<float, 28>& thr2) {
    double dk[4][8];
    for (int m = 0; m < 4; ++m)
        for (int k = 0; k < 8; ++k) {
            const double d = static_cast<double>(x[k]) - static_cast<double>(w[m][k]);
            dk[m][k] = d * d;
        }
    // Nearest word over the positions not in `erased`; lowest mode on ties.
    auto nearest = [&](uint16_t erased, float* d_out) {
        int bm = 0;
        double bs = 0.0;
        for (int m = 0; m < 4; ++m) {
            double s = 0.0;
            for (int k = 0; k < 8; ++k)
                if (!(erased & (1u << k))) s += dk[m][k];
            if (m == 0 || s < bs) {
                bs = s;
                bm = m;
            }
        }
        *d_out = static_cast<float>(std::sqrt(bs));
        return bm;
    };

    float d = 0.0f;
    const int m1 = nearest(0, &d);
    *dist = d;
    if (d < thr) return m1;
    for (int p = 0; p < 8; ++p) {
        const int m = nearest(code2_comb1em[p], &d);
        if (thr1[p] > d) {
            *dist = d;
            return m;
        }
    }
    for (int q = 0; q < 28; ++q) {
        const int m = nearest(code2_comb2em[q], &d);
        if (thr2[q] > d) {
            *dist = d;
            return m;
        }
    }
    return -1;
}

} // namespace

int nearest_word_1_erasure(const float* x, float* dist, int count, int* flag, int* nE,
                           uint16_t emask, uint16_t* pmask) {
    return decode_erased<1>(x, dist, count, flag, nE, emask, pmask, code2_comb1,
                            code2_comb1edthld.data());
}

int nearest_word_2_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask) {
    return decode_erased<2>(x, dist, count, flag, nE, emask, pmask, code2_comb2,
                            code2_comb2edthld.data());
}

int nearest_word_3_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask) {
    return decode_erased<3>(x, dist, count, flag, nE, emask, pmask, code2_comb3,
                            code2_comb3edthld.data());
}

int nearest_word_4_erasures(const float* x, float* dist, int count, int* flag, int* nE,
                            uint16_t emask, uint16_t* pmask) {
    return decode_erased<4>(x, dist, count, flag, nE, emask, pmask, code2_comb4,
                            code2_comb4edthld.data());
}

int decode_mode_word_1(const float* x, float* dist, float thr) {
    return decode_mode(x, dist, thr, modeid1_vectors, mode1_comb1edthld, mode1_comb2edthld);
}

int decode_mode_word_2(const float* x, float* dist, float thr) {
    return decode_mode(x, dist, thr, modeid2_vectors, mode2_comb1edthld, mode2_comb2edthld);
}

const float* channel_word(uint32_t v) {
    return v < static_cast<uint32_t>(kCode2Rows) ? code2_vectors[v] : nullptr;
}

} // namespace tolvane
