// Outer Reed-Solomon code over GF(307), length 306: errors-and-erasures decoder (frequency
// domain: Berlekamp-Massey, recursive extension of the error spectrum, inverse transform) and the
// systematic encoder used by our transmitter.
#include "coding/decode1.h"

#include <cstring>

#include "coding/gf307_tables.h"
#include "driver/run_state.h"

namespace tolvane {

namespace {

constexpr int kN = kOuterLen;

// Transform matrix alpha^((i*j) mod 306). The inverse transform uses the same matrix on the
// spectrum read in reverse order, since alpha^-(i*j) = alpha^(i*(306-j)).
struct PowerMatrix {
    alignas(64) uint16_t p[kN][kN];
};

constexpr PowerMatrix make_power_matrix() {
    PowerMatrix m{};
    for (int i = 0; i < kN; ++i) {
        int e = 0;
        for (int j = 0; j < kN; ++j) {
            m.p[i][j] = static_cast<uint16_t>(expa1[e]);
            e += i;
            if (e >= kN) e -= kN;
        }
    }
    return m;
}

constexpr PowerMatrix kPow = make_power_matrix();
static_assert(kPow.p[1][1] == 5 && kPow.p[2][3] == 275 && kPow.p[305][305] == expa1[1]);

inline int32_t mod307(int32_t v) {
    const int32_t r = v % kGf307;
    return r < 0 ? r + kGf307 : r;
}

// out_i = sum_j m[i][j] v_j mod 307, v_j in 0..306. A row sum stays below 306^3 < 2^31.
void transform(const int32_t* v, int32_t* out) {
    for (int i = 0; i < kN; ++i) {
        const uint16_t* row = kPow.p[i];
        int32_t s = 0;
        for (int j = 0; j < kN; ++j) s += static_cast<int32_t>(row[j]) * v[j];
        out[i] = s % kGf307;
    }
}

} // namespace

int decode1(uint32_t* cw, int ne, const uint32_t* elist) {
    for (int i = 0; i < kN; ++i)
        if (cw[i] > 306u) return -1;
    // The capacity comes from the selected mode; anything outside 0..152 has no code to decode.
    if (t1 < 0 || t1 > 152) return -2;
    const int nchk = 2 * t1;
    if (static_cast<uint32_t>(ne) > static_cast<uint32_t>(nchk)) return -2;
    for (int i = 0; i < ne; ++i)
        if (elist[i] > 305u) return -3;

    alignas(64) int32_t r[kN];
    alignas(64) int32_t R[kN];
    alignas(64) int32_t E[kN];
    for (int i = 0; i < kN; ++i) r[i] = static_cast<int32_t>(cw[i]);
    transform(r, R);
    std::memcpy(E, R, sizeof E);

    // A word without erasures whose syndromes all vanish is already a code word.
    if (ne == 0) {
        bool clean = true;
        for (int i = 1; i <= nchk && clean; ++i) clean = R[i] == 0;
        if (clean) return 0;
    }

    alignas(64) int32_t lam[kN] = {};
    alignas(64) int32_t B[kN] = {};
    alignas(64) int32_t T[kN];
    lam[0] = 1;
    B[0] = 1;
    int L = 0, step = 0;
    int deg = 0; // bound on the degree of lam and B; it grows by at most one per step

    // Erasure locator: lam <- lam * (1 - alpha^p x).
    for (int i = 0; i < ne; ++i) {
        const int32_t ap = expa1[elist[i]];
        ++deg;
        for (int d = deg; d >= 1; --d) lam[d] = mod307(lam[d] - ap * lam[d - 1]);
        std::memcpy(B, lam, sizeof(int32_t) * static_cast<size_t>(deg + 1));
        ++L;
        ++step;
    }

    // Berlekamp-Massey over the remaining syndromes.
    while (step < nchk) {
        ++step;
        int32_t delta = 0;
        const int top = step < deg ? step : deg;
        for (int i = 0; i <= top; ++i) delta += lam[i] * E[step - i];
        delta = mod307(delta);
        ++deg;
        if (delta == 0) {
            for (int d = deg; d >= 1; --d) B[d] = B[d - 1];
            B[0] = 0;
            continue;
        }
        T[0] = lam[0];
        for (int d = 1; d <= deg; ++d) T[d] = mod307(lam[d] - delta * B[d - 1]);
        if (2 * L <= ne + step - 1) {
            L = step + ne - L;
            const int32_t dinv = inve1[delta];
            for (int d = 0; d <= deg; ++d) B[d] = lam[d] * dinv % kGf307;
        } else {
            for (int d = deg; d >= 1; --d) B[d] = B[d - 1];
            B[0] = 0;
        }
        std::memcpy(lam, T, sizeof(int32_t) * static_cast<size_t>(deg + 1));
    }

    // Recursive extension of the error spectrum over E_(nchk+1) .. E_305 and finally E_0.
    for (int rr = nchk + 1; rr <= kN; ++rr) {
        const int top = rr < deg ? rr : deg;
        int32_t delta = 0;
        for (int i = 0; i <= top; ++i) {
            const int idx = rr - i;
            delta += lam[i] * E[idx == kN ? 0 : idx];
        }
        const int at = rr == kN ? 0 : rr;
        E[at] = mod307(E[at] - mod307(delta));
    }

    // Code-word spectrum C = R - E, taken in reverse order for the inverse transform, then
    // c_i = 306 * sum_j alpha^-(ij) C_j = -(sum) mod 307.
    alignas(64) int32_t Crev[kN];
    for (int j = 0; j < kN; ++j) {
        const int src = j == 0 ? 0 : kN - j;
        Crev[j] = mod307(R[src] - E[src]);
    }
    alignas(64) int32_t c[kN];
    transform(Crev, c);

    int changed = 0;
    for (int i = 0; i < kN; ++i) {
        const uint32_t v = static_cast<uint32_t>(c[i] == 0 ? 0 : kGf307 - c[i]);
        if (v != cw[i]) {
            cw[i] = v;
            ++changed;
        }
    }
    return changed;
}

void encode1(uint32_t* cw, int nchk) {
    if (nchk < 1 || nchk > kN - 1) return;
    // Generator g(x) = prod_{i=1..nchk} (x - alpha^i), monic, coefficients lowest degree first.
    int32_t g[kN] = {};
    g[0] = 1;
    for (int i = 1; i <= nchk; ++i) {
        const int32_t a = expa1[i];
        for (int d = i; d >= 1; --d) g[d] = mod307(g[d - 1] - a * g[d]);
        g[0] = mod307(-a * g[0]);
    }
    // Remainder of the data polynomial sum_{i >= nchk} cw_i x^i divided by g.
    int32_t rem[kN] = {};
    for (int i = nchk; i < kN; ++i) rem[i] = static_cast<int32_t>(cw[i] % 307u);
    for (int d = kN - 1; d >= nchk; --d) {
        const int32_t q = rem[d];
        if (q == 0) continue;
        for (int t = 0; t <= nchk; ++t) {
            const int at = d - nchk + t;
            rem[at] = mod307(rem[at] - q * g[t]);
        }
    }
    for (int i = 0; i < nchk; ++i) cw[i] = static_cast<uint32_t>(rem[i] == 0 ? 0 : kGf307 - rem[i]);
}

} // namespace tolvane
