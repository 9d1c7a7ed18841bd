// Filter library: symmetric FIR filters, the decimate-by-40 chain, the smoothing low-pass and the
// interpolator by 40, with their coefficient tables.
//
// Every output is accumulated in double, in a fixed order (centre tap first, then the mirrored
// pairs from the outermost pair inwards), and stored as a float. The kernels compute a block of
// outputs side by side so that the per-output sums, whose order is fixed, still vectorise across
// outputs.
#include "demod/filters.h"

#include "parallel/vec8.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "parallel/vector_clones.h"

namespace tolvane {

// Decimator by 5, 17 taps, c[0] outermost pair .. c[8] centre.
constexpr float ds1cf[9] = {-0.0046667368f, -0.009772256f, -0.0098121958f,
                            0.006179478f,   0.047013778f,  0.11186621f,
                            0.18631256f,    0.24633649f,   0.26941016f};
// Decimator by 4, 19 taps.
constexpr float ds2cf[10] = {-1.5150158e-05f, -0.0086058453f, -0.020448826f, -0.028697114f,
                             -0.01731007f,    0.027871307f,   0.10787716f,   0.20409468f,
                             0.28344938f,     0.31424758f};
// Decimator by 2, 29 taps.
constexpr float ds3cf[15] = {-0.0022122837f, -0.003769119f, 0.003181668f,  0.008795009f,
                             0.0019763396f,  -0.015344361f, -0.015247218f, 0.014758623f,
                             0.037878774f,   0.0038555721f, -0.064637266f, -0.061345361f,
                             0.086652823f,   0.30164093f,   0.40481433f};
// Smoothing low-pass, 33 taps, no decimation.
constexpr float lp01cf[17] = {
    0.001238478f,   -6.4028012e-05f, -0.00326284f,  -0.0031231525f, 0.0039711953f, 0.0093572f,
    0.00021291725f, -0.016687425f,   -0.013847277f, 0.017459486f,   0.03754605f,   0.00037533266f,
    -0.066300035f,  -0.058312386f,   0.090222284f,  0.30043179f,    0.40043846f};
// Half-sample interpolator, 24 taps: entry 11 weighs the two samples enclosing the half-way
// point, entry 0 the outermost pair.
constexpr float is1cI[12] = {0.00087521359f, -0.0026887648f, 0.0062476201f, -0.011577921f,
                             0.017362358f,   -0.021388322f,  0.020367485f,  -0.010058396f,
                             -0.0150938f,    0.064891092f,   -0.17102776f,  0.62222767f};
// Polyphase interpolator by 20: row k gives the value at fraction k/20 from p[0] to p[1], its
// coefficients weighing p[-3] .. p[4]. Row 20 - k is row k reversed.
constexpr float is2cI[20][8] = {
    {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
     0.0f}, // row 0: unused (fraction 0 is the sample itself)
    {0.0033944398f, -0.0074794106f, -0.0047267764f, 0.95394522f, 0.078918613f, -0.031391922f,
     0.0090407375f, -0.0021243617f},
    {0.0010667202f, 0.0027318089f, -0.039047316f, 0.94187373f, 0.12766969f, -0.044680003f,
     0.012267357f, -0.0015055706f},
    {-0.00089764764f, 0.01159317f, -0.068165459f, 0.92198509f, 0.18047686f, -0.058490884f,
     0.015671773f, -0.0019800435f},
    {-0.0024931952f, 0.019028928f, -0.092063546f, 0.89462f, 0.23678845f, -0.072486587f, 0.01916304f,
     -0.0025013469f},
    {-0.0037275662f, 0.025011305f, -0.11082395f, 0.86024439f, 0.2959573f, -0.086282969f,
     0.022632798f, -0.003053963f},
    {-0.0046193297f, 0.029556269f, -0.12462208f, 0.81943911f, 0.3572509f, -0.099454097f,
     0.025956694f, -0.0036174587f},
    {-0.0051961401f, 0.032717805f, -0.13371585f, 0.77288705f, 0.41986397f, -0.11153972f,
     0.028996555f, -0.0041662636f},
    {-0.0054921857f, 0.034582485f, -0.13843718f, 0.72135806f, 0.48293188f, -0.12205521f,
     0.03160359f, -0.0046698875f},
    {-0.0055461572f, 0.035263389f, -0.13917612f, 0.66569203f, 0.5455479f, -0.13050121f,
     0.033622127f, -0.0050937166f},
    {-0.0053993771f, 0.034894027f, -0.13637304f, 0.60678047f, 0.60678047f, -0.13637304f,
     0.034894027f, -0.0053993771f},
    {-0.0050937166f, 0.033622127f, -0.13050121f, 0.5455479f, 0.66569203f, -0.13917612f,
     0.035263389f, -0.0055461572f},
    {-0.0046698875f, 0.03160359f, -0.12205521f, 0.48293188f, 0.72135806f, -0.13843718f,
     0.034582485f, -0.0054921857f},
    {-0.0041662636f, 0.028996555f, -0.11153972f, 0.41986397f, 0.77288705f, -0.13371585f,
     0.032717805f, -0.0051961401f},
    {-0.0036174587f, 0.025956694f, -0.099454097f, 0.3572509f, 0.81943911f, -0.12462208f,
     0.029556269f, -0.0046193297f},
    {-0.003053963f, 0.022632798f, -0.086282969f, 0.2959573f, 0.86024439f, -0.11082395f,
     0.025011305f, -0.0037275662f},
    {-0.0025013469f, 0.01916304f, -0.072486587f, 0.23678845f, 0.89462f, -0.092063546f, 0.019028928f,
     -0.0024931952f},
    {-0.0019800435f, 0.015671773f, -0.058490884f, 0.18047686f, 0.92198509f, -0.068165459f,
     0.01159317f, -0.00089764764f},
    {-0.0015055706f, 0.012267357f, -0.044680003f, 0.12766969f, 0.94187373f, -0.039047316f,
     0.0027318089f, 0.0010667202f},
    {-0.0021243617f, 0.0090407375f, -0.031391922f, 0.078918613f, 0.95394522f, -0.0047267764f,
     -0.0074794106f, 0.0033944398f},
};

namespace {

// Zero-frequency gain of a symmetric filter stored as h + 1 coefficients.
constexpr double sym_gain(const float* c, int h) {
    double g = c[h];
    for (int j = 0; j < h; ++j) g += 2.0 * c[j];
    return g;
}
constexpr double absd(double v) {
    return v < 0 ? -v : v;
}

static_assert(absd(sym_gain(ds1cf, 8) - 1.416325) < 1e-6, "ds1cf gain");
static_assert(absd(sym_gain(ds2cf, 9) - 1.410679) < 1e-6, "ds2cf gain");
static_assert(absd(sym_gain(ds3cf, 14) - 0.9971826) < 1e-6, "ds3cf gain");
static_assert(absd(sym_gain(lp01cf, 16) - 0.9988736) < 1e-6, "lp01cf gain");
static_assert(absd(sym_gain(ds1cf, 8) * sym_gain(ds2cf, 9) * sym_gain(ds3cf, 14) - 1.99235) < 1e-5,
              "gain of the decimation chain");
constexpr double tap_sum(const float* c, int n) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += c[j];
    return s;
}
static_assert(absd(2.0 * tap_sum(is1cI, 12) - 1.000273) < 1e-6, "is1cI taps sum");

constexpr bool is2_mirrored() {
    for (int k = 1; k < 20; ++k)
        for (int j = 0; j < 8; ++j)
            if (is2cI[k][j] != is2cI[20 - k][7 - j]) return false;
    for (int j = 0; j < 8; ++j)
        if (is2cI[0][j] != 0.0f) return false;
    return true;
}
static_assert(is2_mirrored(), "is2cI rows 11..19 mirror rows 9..1, row 10 is symmetric");

// is2cI transposed to [coefficient][row], in double, so one input position feeds all 19
// fractions with contiguous coefficient loads.
struct PolyT {
    double c[8][20];
};
constexpr PolyT make_poly_t() {
    PolyT t{};
    for (int j = 0; j < 8; ++j)
        for (int k = 0; k < 20; ++k) t.c[j][k] = is2cI[k][j];
    return t;
}
constexpr PolyT kPolyT = make_poly_t();

// Four doubles, four floats: the element-wise operations round as scalar ones do (loaded with
// memcpy: no vector passes through a function boundary).
typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// Outputs computed side by side by the FIR kernels.
constexpr uint32_t kLanes = 8;

// y[i] = c[h] x[i d] + sum_{j<h} c[j] (x[i d - h + j] + x[i d + h - j]), i = 0..n-1.
// Inlined into each caller so that constant h and d unroll the tap loop.
[[gnu::always_inline]] inline void sym_fir(const float* x, float* y, uint32_t n, uint32_t h,
                                           uint32_t d, const float* c) {
    const ptrdiff_t hh = static_cast<ptrdiff_t>(h);
    const ptrdiff_t dd = static_cast<ptrdiff_t>(d);
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const float* p = x + static_cast<ptrdiff_t>(i) * dd;
        double acc[kLanes];
        const double cc = c[h];
        for (uint32_t t = 0; t < kLanes; ++t) acc[t] = cc * static_cast<double>(p[t * dd]);
        for (ptrdiff_t j = 0; j < hh; ++j) {
            const double cj = c[j];
            for (uint32_t t = 0; t < kLanes; ++t) {
                const ptrdiff_t o = static_cast<ptrdiff_t>(t) * dd;
                acc[t] +=
                    cj * (static_cast<double>(p[o + j - hh]) + static_cast<double>(p[o + hh - j]));
            }
        }
        for (uint32_t t = 0; t < kLanes; ++t) y[i + t] = static_cast<float>(acc[t]);
    }
    for (; i < n; ++i) {
        const float* p = x + static_cast<ptrdiff_t>(i) * dd;
        double acc = static_cast<double>(c[h]) * static_cast<double>(p[0]);
        for (ptrdiff_t j = 0; j < hh; ++j)
            acc += static_cast<double>(c[j]) *
                   (static_cast<double>(p[j - hh]) + static_cast<double>(p[hh - j]));
        y[i] = static_cast<float>(acc);
    }
}

// sym_fir for a decimator with constant half-length H and factor D, on its input in double split
// into the D phases: buf[r * M + m] holds input m D + r, counted from the first tap of output 0 (so
// output i is centred on input i D + H). The inputs of eight neighbouring outputs then lie side by
// side and load as vectors rather than one by one. The sums are formed exactly as sym_fir forms
// them.
template <int H, int D, int M>
[[gnu::always_inline]] inline void decimate_phases(const double* buf, float* y, uint32_t n,
                                                   const float* c) {
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        double acc[kLanes];
        const double cc = c[H];
        const double* pc = buf + (H % D) * M + i + H / D;
        for (uint32_t t = 0; t < kLanes; ++t) acc[t] = cc * pc[t];
#pragma GCC unroll 16
        for (int j = 0; j < H; ++j) {
            const double cj = c[j];
            const double* pa = buf + (j % D) * M + i + j / D;
            const double* pb = buf + ((2 * H - j) % D) * M + i + (2 * H - j) / D;
            for (uint32_t t = 0; t < kLanes; ++t) acc[t] += cj * (pa[t] + pb[t]);
        }
        for (uint32_t t = 0; t < kLanes; ++t) y[i + t] = static_cast<float>(acc[t]);
    }
    for (; i < n; ++i) {
        double acc = static_cast<double>(c[H]) * buf[(H % D) * M + i + H / D];
        for (int j = 0; j < H; ++j)
            acc += static_cast<double>(c[j]) * (buf[(j % D) * M + i + j / D] +
                                                buf[((2 * H - j) % D) * M + i + (2 * H - j) / D]);
        y[i] = static_cast<float>(acc);
    }
}

// sym_fir for a decimator with constant H and D: the input split into its phases a piece of
// outputs at a time, then decimate_phases.
template <int H, int D>
[[gnu::always_inline]] inline void decimate(const float* x, float* y, uint32_t n, const float* c) {
    constexpr int kPiece = 256; // outputs a piece
    constexpr int kM = kPiece + (2 * H) / D + 2;
    // In double: each input enters several outputs, and is converted once.
    double buf[D * kM];
    for (uint32_t i0 = 0; i0 < n; i0 += kPiece) {
        const uint32_t np = std::min<uint32_t>(kPiece, n - i0);
        const int len = static_cast<int>(np - 1) * D + 2 * H + 1; // inputs the piece reads
        const float* xb = x + static_cast<ptrdiff_t>(i0) * D - H;
        const int whole = len / D; // groups of D inputs, then len % D more
        for (int m = 0; m < whole; ++m)
            for (int r = 0; r < D; ++r) buf[r * kM + m] = xb[m * D + r];
        for (int r = 0; r < len % D; ++r) buf[r * kM + whole] = xb[whole * D + r];
        decimate_phases<H, D, kM>(buf, y + i0, np, c);
    }
}

// Value half-way between x[i] and x[i + 1].
inline double half_value(const float* x, ptrdiff_t i) {
    double acc = 0.0;
    for (ptrdiff_t b = 0; b < 12; ++b)
        acc += static_cast<double>(is1cI[11 - b]) *
               (static_cast<double>(x[i - b]) + static_cast<double>(x[i + 1 + b]));
    return acc;
}

} // namespace

TOLVANE_VECTOR_CLONES void fir_filter(const float* x, float* y, uint32_t n, uint32_t h,
                                      const float* c) {
    sym_fir(x, y, n, h, 1, c);
}

TOLVANE_VECTOR_CLONES void fir_filter_decimating(const float* x, float* y, uint32_t n, uint32_t h,
                                                 uint32_t d, const float* c) {
    sym_fir(x, y, n, h, d, c);
}

TOLVANE_VECTOR_CLONES void decimate_by_5(const float* x, float* y, uint32_t n) {
    decimate<8, 5>(x, y, n, ds1cf);
}
TOLVANE_VECTOR_CLONES void decimate_by_5_split(const float* split, float* y) {
    // In double: each input enters several outputs, and is converted once.
    double buf[5 * kDs1Phase];
    widen(split, buf, 5 * kDs1Phase);
    decimate_phases<8, 5, kDs1Phase>(buf, y, kDs1Out, ds1cf);
}
TOLVANE_VECTOR_CLONES void decimate_by_4(const float* x, float* y, uint32_t n) {
    decimate<9, 4>(x, y, n, ds2cf);
}
TOLVANE_VECTOR_CLONES void decimate_by_2(const float* x, float* y, uint32_t n) {
    decimate<14, 2>(x, y, n, ds3cf);
}
TOLVANE_VECTOR_CLONES void smoothing_lowpass(const float* x, float* y, uint32_t n) {
    // sym_fir's sums on the input converted to double once a piece, rather than once a tap.
    constexpr int kH = 16;
    constexpr uint32_t kPiece = 256;
    double buf[kPiece + 2 * kH];
    uint32_t i0 = 0;
    for (; n - i0 >= kLanes; i0 += kPiece) {
        const uint32_t np = std::min<uint32_t>(kPiece, (n - i0) / kLanes * kLanes);
        const float* xb = x + i0 - kH;
        widen(xb, buf, np + 2 * kH);
        // Eight outputs in one explicit vector, converted and stored whole (a sum spilled and
        // read back lane by lane would stall on the store); two such vectors side by side, so
        // that their chains of additions overlap.
        static_assert(kLanes == 8);
        uint32_t i = 0;
        for (; i + 2 * kLanes <= np; i += 2 * kLanes) {
            const double* p = buf + i + kH;
            v8d acc0, acc1, x0, x1;
            std::memcpy(&x0, p, sizeof x0);
            std::memcpy(&x1, p + kLanes, sizeof x1);
            acc0 = static_cast<double>(lp01cf[kH]) * x0;
            acc1 = static_cast<double>(lp01cf[kH]) * x1;
#pragma GCC unroll 16
            for (int j = 0; j < kH; ++j) {
                const double cj = lp01cf[j];
                v8d a0, b0, a1, b1;
                std::memcpy(&a0, p + j - kH, sizeof a0);
                std::memcpy(&b0, p + kH - j, sizeof b0);
                std::memcpy(&a1, p + kLanes + j - kH, sizeof a1);
                std::memcpy(&b1, p + kLanes + kH - j, sizeof b1);
                acc0 += cj * (a0 + b0);
                acc1 += cj * (a1 + b1);
            }
            const v8f f0 = __builtin_convertvector(acc0, v8f);
            const v8f f1 = __builtin_convertvector(acc1, v8f);
            std::memcpy(y + i0 + i, &f0, sizeof f0);
            std::memcpy(y + i0 + i + kLanes, &f1, sizeof f1);
        }
        for (; i < np; i += kLanes) {
            const double* p = buf + i + kH;
            v8d acc, x0;
            std::memcpy(&x0, p, sizeof x0);
            acc = static_cast<double>(lp01cf[kH]) * x0;
#pragma GCC unroll 16
            for (int j = 0; j < kH; ++j) {
                const double cj = lp01cf[j];
                v8d a, b;
                std::memcpy(&a, p + j - kH, sizeof a);
                std::memcpy(&b, p + kH - j, sizeof b);
                acc += cj * (a + b);
            }
            const v8f f = __builtin_convertvector(acc, v8f);
            std::memcpy(y + i0 + i, &f, sizeof f);
        }
        if (np < kPiece) {
            i0 += np;
            break;
        }
    }
    if (i0 < n) sym_fir(x + i0, y + i0, n - i0, kH, 1, lp01cf);
}

TOLVANE_VECTOR_CLONES void interpolate_by_2(const float* x, float* y, uint32_t m) {
    uint32_t i = 0;
    for (; i + kLanes <= m; i += kLanes) {
        double acc[kLanes] = {};
        for (ptrdiff_t b = 0; b < 12; ++b) {
            const double cb = is1cI[11 - b];
            for (uint32_t t = 0; t < kLanes; ++t) {
                const ptrdiff_t it = static_cast<ptrdiff_t>(i + t);
                acc[t] +=
                    cb * (static_cast<double>(x[it - b]) + static_cast<double>(x[it + 1 + b]));
            }
        }
        for (uint32_t t = 0; t < kLanes; ++t) {
            y[2 * (i + t)] = x[i + t];
            y[2 * (i + t) + 1] = static_cast<float>(acc[t]);
        }
    }
    for (; i < m; ++i) {
        y[2 * i] = x[i];
        y[2 * i + 1] = static_cast<float>(half_value(x, static_cast<ptrdiff_t>(i)));
    }
}

float interpolate_by_20_at(int k, const float* p) {
    if (k == 0) return p[0];
    double acc = static_cast<double>(is2cI[k][0]) * static_cast<double>(p[-3]);
    for (int j = 1; j < 8; ++j)
        acc += static_cast<double>(is2cI[k][j]) * static_cast<double>(p[j - 3]);
    return static_cast<float>(acc);
}

TOLVANE_VECTOR_CLONES int interpolate_by_40(const float* x, float* y, uint32_t m) {
    // The chunk loop's calls fit a buffer on the stack; a longer input gets one from the heap.
    constexpr size_t kOnStack = 128;
    const size_t nu = 2 * static_cast<size_t>(m) + 10;
    float small[kOnStack];
    std::vector<float> big;
    float* u = small;
    if (nu > kOnStack) {
        try {
            big.resize(nu);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        u = big.data();
    }
    // u[2t] = x[t - 2], u[2t + 1] half-way between x[t - 2] and x[t - 1], t = 0..m+4.
    interpolate_by_2(x - 2, u, m + 5);
    for (size_t q = 4; q < 2 * static_cast<size_t>(m) + 4; ++q) {
        // u[q] is the input at position (q - 4) / 2; 20 outputs run from it to the next half.
        const float* p = u + q;
        float* out = y + 20 * (q - 4);
        // The 20 sums in five four-wide vectors, named so that they stay in registers over the
        // 8 taps.
        v4d a0, a1, a2, a3, a4;
        std::memcpy(&a0, &kPolyT.c[0][0], sizeof a0);
        std::memcpy(&a1, &kPolyT.c[0][4], sizeof a1);
        std::memcpy(&a2, &kPolyT.c[0][8], sizeof a2);
        std::memcpy(&a3, &kPolyT.c[0][12], sizeof a3);
        std::memcpy(&a4, &kPolyT.c[0][16], sizeof a4);
        const double p0 = p[-3];
        a0 *= p0;
        a1 *= p0;
        a2 *= p0;
        a3 *= p0;
        a4 *= p0;
#pragma GCC unroll 7
        for (int j = 1; j < 8; ++j) {
            const double pj = p[j - 3];
            v4d c0, c1, c2, c3, c4;
            std::memcpy(&c0, &kPolyT.c[j][0], sizeof c0);
            std::memcpy(&c1, &kPolyT.c[j][4], sizeof c1);
            std::memcpy(&c2, &kPolyT.c[j][8], sizeof c2);
            std::memcpy(&c3, &kPolyT.c[j][12], sizeof c3);
            std::memcpy(&c4, &kPolyT.c[j][16], sizeof c4);
            a0 += c0 * pj;
            a1 += c1 * pj;
            a2 += c2 * pj;
            a3 += c3 * pj;
            a4 += c4 * pj;
        }
        float f[20];
        const v4f f0 = __builtin_convertvector(a0, v4f), f1 = __builtin_convertvector(a1, v4f),
                  f2 = __builtin_convertvector(a2, v4f), f3 = __builtin_convertvector(a3, v4f),
                  f4 = __builtin_convertvector(a4, v4f);
        std::memcpy(f, &f0, sizeof f0);
        std::memcpy(f + 4, &f1, sizeof f1);
        std::memcpy(f + 8, &f2, sizeof f2);
        std::memcpy(f + 12, &f3, sizeof f3);
        std::memcpy(f + 16, &f4, sizeof f4);
        out[0] = p[0];
        for (int k = 1; k < 20; ++k) out[k] = f[k];
    }
    return 0;
}

} // namespace tolvane
