// Real FFT: quarter-wave sine table and an iterative radix-2 decimation-in-time transform.
#include "spectral/real_fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "parallel/vec8.h"
#include "parallel/vector_clones.h"

namespace tolvane {

namespace {

// Largest half-span whose twiddles are kept for the vector butterflies.
constexpr std::size_t kMaxHalf = 2048;

// One butterfly on the pair (m, m + L) with twiddle (cs, sn).
inline void butterfly(float* yr, float* yi, std::size_t m, std::size_t L, double cs, double sn) {
    const double br = yr[m + L];
    const double bi = yi[m + L];
    const double tr = cs * br - sn * bi;
    const double ti = cs * bi + sn * br;
    const double ar = yr[m];
    const double ai = yi[m];
    yr[m + L] = static_cast<float>(ar - tr);
    yi[m + L] = static_cast<float>(ai - ti);
    yr[m] = static_cast<float>(ar + tr);
    yi[m] = static_cast<float>(ai + ti);
}

// Eight butterflies side by side: lanes of the lower (a) and upper (b) elements and their
// twiddles, each lane with the operations of butterfly().
[[gnu::always_inline]] inline void butterfly8(v8f& far, v8f& fai, v8f& fbr, v8f& fbi, const v8d& cs,
                                              const v8d& sn) {
    const v8d br = __builtin_convertvector(fbr, v8d);
    const v8d bi = __builtin_convertvector(fbi, v8d);
    const v8d tr = cs * br - sn * bi;
    const v8d ti = cs * bi + sn * br;
    const v8d ar = __builtin_convertvector(far, v8d);
    const v8d ai = __builtin_convertvector(fai, v8d);
    fbr = __builtin_convertvector(ar - tr, v8f);
    fbi = __builtin_convertvector(ai - ti, v8f);
    far = __builtin_convertvector(ar + tr, v8f);
    fai = __builtin_convertvector(ai + ti, v8f);
}

// The butterflies (k, k + L) of one block for k in [0, L), L a multiple of 8, eight at a time.
TOLVANE_VECTOR_CLONES void butterflies_wide(float* yr, float* yi, std::size_t L, const double* tw_c,
                                            const double* tw_s) {
    for (std::size_t k = 0; k < L; k += 8) {
        v8f br, bi, ar, ai;
        std::memcpy(&br, yr + k + L, sizeof br);
        std::memcpy(&bi, yi + k + L, sizeof bi);
        std::memcpy(&ar, yr + k, sizeof ar);
        std::memcpy(&ai, yi + k, sizeof ai);
        v8d cs, sn;
        std::memcpy(&cs, tw_c + k, sizeof cs);
        std::memcpy(&sn, tw_s + k, sizeof sn);
        butterfly8(ar, ai, br, bi, cs, sn);
        std::memcpy(yr + k + L, &br, sizeof br);
        std::memcpy(yi + k + L, &bi, sizeof bi);
        std::memcpy(yr + k, &ar, sizeof ar);
        std::memcpy(yi + k, &ai, sizeof ai);
    }
}

// Lanes of 16 consecutive values (v0, v1) split into the lower and upper elements of the
// butterflies of half-span L = 1, 2 or 4, and put back.
template <int L>
[[gnu::always_inline]] inline void split16(const v8f& v0, const v8f& v1, v8f& a, v8f& b) {
    if constexpr (L == 1) {
        a = __builtin_shufflevector(v0, v1, 0, 2, 4, 6, 8, 10, 12, 14);
        b = __builtin_shufflevector(v0, v1, 1, 3, 5, 7, 9, 11, 13, 15);
    } else if constexpr (L == 2) {
        a = __builtin_shufflevector(v0, v1, 0, 1, 4, 5, 8, 9, 12, 13);
        b = __builtin_shufflevector(v0, v1, 2, 3, 6, 7, 10, 11, 14, 15);
    } else {
        a = __builtin_shufflevector(v0, v1, 0, 1, 2, 3, 8, 9, 10, 11);
        b = __builtin_shufflevector(v0, v1, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}
template <int L>
[[gnu::always_inline]] inline void join16(const v8f& a, const v8f& b, v8f& v0, v8f& v1) {
    if constexpr (L == 1) {
        v0 = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        v1 = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    } else if constexpr (L == 2) {
        v0 = __builtin_shufflevector(a, b, 0, 1, 8, 9, 2, 3, 10, 11);
        v1 = __builtin_shufflevector(a, b, 4, 5, 12, 13, 6, 7, 14, 15);
    } else {
        v0 = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        v1 = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// A whole stage of half-span L = 1, 2 or 4 over n values (n a multiple of 16), sixteen values at
// a time; lane j of the twiddles belongs to butterfly k = j mod L.
template <int L>
[[gnu::always_inline]] inline void butterflies_narrow(float* yr, float* yi, std::size_t n,
                                                      const double* tw_c, const double* tw_s) {
    v8d cs, sn;
    for (int j = 0; j < 8; ++j) {
        cs[j] = tw_c[j % L];
        sn[j] = tw_s[j % L];
    }
    for (std::size_t m = 0; m < n; m += 16) {
        v8f r0, r1, i0, i1, ar, br, ai, bi;
        std::memcpy(&r0, yr + m, sizeof r0);
        std::memcpy(&r1, yr + m + 8, sizeof r1);
        std::memcpy(&i0, yi + m, sizeof i0);
        std::memcpy(&i1, yi + m + 8, sizeof i1);
        split16<L>(r0, r1, ar, br);
        split16<L>(i0, i1, ai, bi);
        butterfly8(ar, ai, br, bi, cs, sn);
        join16<L>(ar, br, r0, r1);
        join16<L>(ai, bi, i0, i1);
        std::memcpy(yr + m, &r0, sizeof r0);
        std::memcpy(yr + m + 8, &r1, sizeof r1);
        std::memcpy(yi + m, &i0, sizeof i0);
        std::memcpy(yi + m + 8, &i1, sizeof i1);
    }
}

TOLVANE_VECTOR_CLONES void butterflies_first(float* yr, float* yi, std::size_t n,
                                             const double* tw_c, const double* tw_s, int L) {
    if (L == 1) butterflies_narrow<1>(yr, yi, n, tw_c, tw_s);
    if (L == 2) butterflies_narrow<2>(yr, yi, n, tw_c, tw_s);
    if (L == 4) butterflies_narrow<4>(yr, yi, n, tw_c, tw_s);
}

// i with its lowest `bits` bits in reverse order (bits <= 32).
constexpr uint32_t reverse_bits(uint32_t i, int bits) {
    i = ((i >> 1) & 0x55555555u) | ((i & 0x55555555u) << 1);
    i = ((i >> 2) & 0x33333333u) | ((i & 0x33333333u) << 2);
    i = ((i >> 4) & 0x0f0f0f0fu) | ((i & 0x0f0f0f0fu) << 4);
    i = ((i >> 8) & 0x00ff00ffu) | ((i & 0x00ff00ffu) << 8);
    i = (i >> 16) | (i << 16);
    return bits == 0 ? 0 : i >> (32 - bits);
}

// The 12-bit reversals, for lengths up to 4096 (a shorter length's are these shifted down).
constexpr int kRevBits = 12;
struct Reversals {
    uint16_t r[1 << kRevBits];
};
constexpr Reversals make_reversals() {
    Reversals t{};
    for (uint32_t i = 0; i < (1u << kRevBits); ++i)
        t.r[i] = static_cast<uint16_t>(reverse_bits(i, kRevBits));
    return t;
}
constexpr Reversals kReversals = make_reversals();

} // namespace

double init_fft_table(unsigned N, float T, float* table) {
    const double two_pi = 6.283185307179586;
    const double step = two_pi / static_cast<double>(N);
    for (unsigned i = 0; i <= N / 4; ++i) {
        table[i] = static_cast<float>(std::sin(static_cast<double>(i) * step));
    }
    // The bin width is taken from N*T rounded to single precision.
    const float span = static_cast<float>(N) * T;
    return 1.0 / static_cast<double>(span);
}

void real_fft(const float* xr, const float* xi, float* yr, float* yi, const float* table,
              unsigned last, int inverse, int real) {
    const std::size_t n = static_cast<std::size_t>(last) + 1;
    const bool forward = inverse != 1;
    const bool zero_imag = real == 1 && forward;

    // The input in bit-reversed order: y[i] = x[reverse(i)].
    int bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    if (bits <= kRevBits) {
        const int down = kRevBits - bits;
        for (std::size_t i = 0; i < n; ++i) yr[i] = xr[kReversals.r[i << down]];
        if (zero_imag)
            std::fill(yi, yi + n, 0.0f);
        else
            for (std::size_t i = 0; i < n; ++i) yi[i] = xi[kReversals.r[i << down]];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = reverse_bits(static_cast<uint32_t>(i), bits);
            yr[i] = xr[j];
            yi[i] = zero_imag ? 0.0f : xi[j];
        }
    }

    // Butterfly stages with half-span L. The twiddle e^(-+i*pi*k/L) comes from the quarter-wave
    // table: index a runs up by n/(2L) for the first quarter turn and back down for the second,
    // where the cosine changes sign. Every stored value is single precision; each butterfly is
    // formed in double. The butterflies of a stage touch disjoint pairs, so they may be taken in
    // any order: eight at a time in vector lanes, each with the same operations as alone.
    const std::size_t quarter = n / 4;
    double tw_c[kMaxHalf], tw_s[kMaxHalf];
    for (std::size_t L = 1; L < n; L *= 2) {
        const std::size_t astep = n / (2 * L);
        const std::size_t span = 2 * L;
        const bool narrow = L < 8 && n % 16 == 0;
        const bool wide = L >= 8 && L <= kMaxHalf;
        for (std::size_t k = 0; k < L; ++k) {
            const bool first_half = (L == 1) || (2 * k < L);
            const std::size_t a = first_half ? k * astep : (L - k) * astep;
            double sn = table[a];
            double cs = table[quarter - a];
            if (!first_half) cs = -cs;
            if (forward) sn = -sn;
            if (narrow || wide) {
                tw_c[k] = cs;
                tw_s[k] = sn;
                continue;
            }
            for (std::size_t m = k; m + L < n; m += span) butterfly(yr, yi, m, L, cs, sn);
        }
        if (narrow) butterflies_first(yr, yi, n, tw_c, tw_s, static_cast<int>(L));
        if (wide)
            for (std::size_t m0 = 0; m0 + L < n; m0 += span)
                butterflies_wide(yr + m0, yi + m0, L, tw_c, tw_s);
    }

    if (!forward) {
        const double scale = static_cast<double>(n);
        for (std::size_t i = 0; i < n; ++i) {
            yr[i] = static_cast<float>(yr[i] / scale);
            yi[i] = static_cast<float>(yi[i] / scale);
        }
    }
}

} // namespace tolvane
