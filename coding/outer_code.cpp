// Outer Reed-Solomon code over GF(307), length 306: errors-and-erasures decoder (frequency
// domain: Berlekamp-Massey, recursive extension of the error spectrum, inverse transform) and the
// systematic encoder used by our transmitter.
#include "coding/outer_code.h"

#include <cstring>

#include "coding/gf307_tables.h"

namespace tolvane {

namespace {

constexpr int kN = kOuterLen;
// Row length of the transform, padded with zeros to a multiple of the vector width so that the
// inner product compiles to a plain vector loop.
constexpr int kPad = 312;

// Transform matrix alpha^((i*j) mod 306). The inverse transform uses the same matrix on the
// spectrum read in reverse order, since alpha^-(i*j) = alpha^(i*(306-j)).
struct PowerMatrix {
    alignas(64) int16_t p[kN][kPad];
};

constexpr PowerMatrix make_power_matrix() {
    PowerMatrix m{};
    for (int i = 0; i < kN; ++i) {
        int e = 0;
        for (int j = 0; j < kN; ++j) {
            m.p[i][j] = static_cast<int16_t>(expa1[e]);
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

// out_i = sum_j m[i][j] v_j mod 307, v_j in 0..306 (kPad entries, zero beyond 305). A row sum
// stays below 306^3 < 2^31.
// Both operands are 16-bit so that the products pair up into 32-bit sums (multiply-add).
void transform(const int16_t* v, int32_t* out) {
    for (int i = 0; i < kN; ++i) {
        const int16_t* row = kPow.p[i];
        int32_t s = 0;
        for (int j = 0; j < kPad; ++j) s += static_cast<int32_t>(row[j]) * v[j];
        out[i] = s % kGf307;
    }
}

} // namespace

int decode_outer(uint32_t* cw, int ne, const uint32_t* elist, int32_t t1) {
    for (int i = 0; i < kN; ++i)
        if (cw[i] > 306u) return -1;
    // The capacity comes from the selected mode; anything outside 0..152 has no code to decode.
    if (t1 < 0 || t1 > 152) return -2;
    const int nchk = 2 * t1;
    if (static_cast<uint32_t>(ne) > static_cast<uint32_t>(nchk)) return -2;
    for (int i = 0; i < ne; ++i)
        if (elist[i] > 305u) return -3;

    alignas(64) int16_t r[kPad] = {};
    alignas(64) int32_t R[kN];
    alignas(64) int32_t E[kN];
    for (int i = 0; i < kN; ++i) r[i] = static_cast<int16_t>(cw[i]);
    transform(r, R);
    std::memcpy(E, R, sizeof E);

    // A word without erasures whose syndromes all vanish is already a code word.
    if (ne == 0) {
        bool clean = true;
        for (int i = 1; i <= nchk && clean; ++i) clean = R[i] == 0;
        if (clean) return 0;
    }

    // Residues are kept in 0..306 as unsigned values; a subtraction a - b*c is done as
    // a + (307 - b)*c, so no sum goes negative and every reduction is an unsigned remainder by
    // a constant. Sums of up to 306 products stay below 306^3 < 2^32.
    alignas(64) uint32_t lam[kN] = {};
    alignas(64) uint32_t B[kN] = {};
    alignas(64) uint32_t T[kN];
    alignas(64) uint32_t Eu[kN];
    for (int i = 0; i < kN; ++i) Eu[i] = static_cast<uint32_t>(E[i]);
    constexpr uint32_t P = static_cast<uint32_t>(kGf307);
    lam[0] = 1;
    B[0] = 1;
    int L = 0, step = 0;
    // Degree bounds of lam and B (coefficients above them are zero).
    int dl = 0, db = 0;

    // Erasure locator: lam <- lam * (1 - alpha^p x).
    for (int i = 0; i < ne; ++i) {
        const uint32_t nap = P - static_cast<uint32_t>(expa1[elist[i]]);
        ++dl;
        for (int d = dl; d >= 1; --d) lam[d] = (lam[d] + nap * lam[d - 1]) % P;
        std::memcpy(B, lam, sizeof(uint32_t) * static_cast<size_t>(dl + 1));
        db = dl;
        ++L;
        ++step;
    }

    // Berlekamp-Massey over the remaining syndromes. All degrees stay at most nchk <= 304.
    auto shift_b = [&]() {
        for (int d = db + 1; d >= 1; --d) B[d] = B[d - 1];
        B[0] = 0;
        ++db;
    };
    while (step < nchk) {
        ++step;
        uint32_t delta = 0;
        const int top = step < dl ? step : dl;
        for (int i = 0; i <= top; ++i) delta += lam[i] * Eu[step - i];
        delta %= P;
        if (delta == 0) {
            shift_b();
            continue;
        }
        const uint32_t ndelta = P - delta;
        const int dt = dl > db + 1 ? dl : db + 1;
        T[0] = lam[0];
        for (int d = 1; d <= dt; ++d) T[d] = (lam[d] + ndelta * B[d - 1]) % P;
        if (2 * L <= ne + step - 1) {
            L = step + ne - L;
            const uint32_t dinv = static_cast<uint32_t>(inve1[delta]);
            for (int d = 0; d <= dl; ++d) B[d] = lam[d] * dinv % P;
            for (int d = dl + 1; d <= db; ++d) B[d] = 0;
            db = dl;
        } else {
            shift_b();
        }
        std::memcpy(lam, T, sizeof(uint32_t) * static_cast<size_t>(dt + 1));
        dl = dt;
    }
    const int deg = dl;

    // Recursive extension of the error spectrum over E_(nchk+1) .. E_305 and finally E_0
    // (index 306 wraps to 0; for i >= 1 the index r - i stays within 0..305).
    for (int rr = nchk + 1; rr <= kN; ++rr) {
        const int at = rr == kN ? 0 : rr;
        const int top = rr < deg ? rr : deg;
        uint32_t delta = lam[0] * Eu[at];
        for (int i = 1; i <= top; ++i) delta += lam[i] * Eu[rr - i];
        Eu[at] = (Eu[at] + P - delta % P) % P;
    }
    for (int i = 0; i < kN; ++i) E[i] = static_cast<int32_t>(Eu[i]);

    // Code-word spectrum C = R - E, taken in reverse order for the inverse transform, then
    // c_i = 306 * sum_j alpha^-(ij) C_j = -(sum) mod 307.
    alignas(64) int16_t Crev[kPad] = {};
    for (int j = 0; j < kN; ++j) {
        const int src = j == 0 ? 0 : kN - j;
        Crev[j] = static_cast<int16_t>(mod307(R[src] - E[src]));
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
