// Sub-carrier demodulation: each sub-carrier is mixed down with a drifting local oscillator,
// decimated by 40, interpolated back to the input rate, and turned into unwrapped phase and
// amplitude, from which the tracks dif7n, dmamp are derived chunk by chunk. The sub-carriers are
// independent and run on threads of their own.
#include "demod/demod.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "demod/demod_internal.h"
#include "demod/filters.h"
#include "parallel/parallel_for.h"
#include "parallel/vec8.h"
#include "parallel/vector_clones.h"
#include "report/status.h"

namespace tolvane {

namespace {

// How far deferred amplitudes reach past the amplitude track's valid entries.
constexpr int64_t kAmpDeferredReach = 20;

} // namespace

demod_osc osc_start(double fc, double T, double r, double a) {
    demod_osc o;
    o.w = kTwoPi * T * (fc - 893.0 * r * T);
    o.a = a;
    o.theta = 0.0;
    o.step = o.w;
    return o;
}

void osc_restart(demod_osc& o, int64_t M) {
    const double m = static_cast<double>(M);
    double th = m * (o.w + o.a / 2.0) + (o.a / 2.0) * (m * m);
    th = std::fmod(th, kTwoPi);
    if (th < 0.0) th += kTwoPi;
    o.theta = th;
    o.step = o.w + (m + 1.0) * o.a;
}

namespace {

// Body of osc_sincos, inlined where the count is a constant so the loop vectorises.
[[gnu::always_inline]] inline void sincos_kernel(const double* __restrict th, double* __restrict c,
                                                 double* __restrict sn, int n) {
    // Reduction by pi/2 with a two-part constant (exact for the small quadrant numbers of an
    // oscillator phase), then minimax kernels on [-pi/4, pi/4] accurate to within one unit
    // in the last place, and a branch-free choice of quadrant, so the loop vectorises.
    constexpr double invpio2 = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00;  // first 33 bits of pi/2
    constexpr double pio2_1t = 6.07710050650619224932e-11; // pi/2 - pio2_1
    constexpr double round_magic = 6755399441055744.0;     // 1.5 * 2^52
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    for (int j = 0; j < n; ++j) {
        const double x = th[j];
        const double tq = x * invpio2 + round_magic; // the quadrant number in its low bits
        const double fn = tq - round_magic;
        const double r = x - fn * pio2_1;
        const double w0 = fn * pio2_1t;
        const double y0 = r - w0;        // reduced argument, head
        const double y1 = (r - y0) - w0; // and tail
        const double z = y0 * y0;
        const double zz = z * z;
        // sin(y0 + y1)
        const double rs = S2 + z * (S3 + z * S4) + z * zz * (S5 + z * S6);
        const double v = z * y0;
        const double sv = y0 - ((z * (0.5 * y1 - v * rs) - y1) - v * S1);
        // cos(y0 + y1)
        const double rc = z * (C1 + z * (C2 + z * C3)) + zz * zz * (C4 + z * (C5 + z * C6));
        const double hz = 0.5 * z;
        const double wc = 1.0 - hz;
        const double cv = wc + (((1.0 - wc) - hz) + (z * rc - y0 * y1));
        // Quadrant q = fn mod 4, the two lowest bits of tq (2^51 + fn): sin = s, c, -s, -c and
        // cos = c, -s, -c, s. A sign is flipped by its bit, as negation flips it.
        const uint64_t nb = std::bit_cast<uint64_t>(tq);
        const bool odd = (nb & 1) != 0;
        const double sa = odd ? cv : sv;
        const double ca = odd ? sv : cv;
        sn[j] = std::bit_cast<double>(std::bit_cast<uint64_t>(sa) ^ ((nb & 2) << 62));
        c[j] = std::bit_cast<double>(std::bit_cast<uint64_t>(ca) ^ (((nb + 1) & 2) << 62));
    }
}

} // namespace

TOLVANE_VECTOR_CLONES void osc_sincos(const double* th, double* c, double* sn, int n) {
    sincos_kernel(th, c, sn, n);
}

TOLVANE_VECTOR_CLONES void mix_chunk_split(const int16_t* __restrict s, demod_osc& o,
                                           float* __restrict c, float* __restrict sn) {
    // The phase recurrence is serial, and places each phase and sample where the split layout
    // wants it; the sines, cosines and products then follow in vectorisable passes over the
    // whole padded array (a multiple of the widest vector, so no pass needs a scalar tail).
    static_assert(kMixSplit % 8 == 0 && kMixSplit >= 5 * kDs1Phase);
    double th_buf[kMixSplit], cs[kMixSplit], ss[kMixSplit];
    int16_t sp[kMixSplit];
    // The places no sample takes: (r, 541) for r >= 2, and the padding.
    for (int r = kChunkIn % 5; r < 5; ++r) {
        th_buf[r * kDs1Phase + kChunkIn / 5] = 0.0;
        sp[r * kDs1Phase + kChunkIn / 5] = 0;
    }
    for (int q = 5 * kDs1Phase; q < kMixSplit; ++q) {
        th_buf[q] = 0.0;
        sp[q] = 0;
    }
    double th = o.theta;
    double st = o.step;
    const double a = o.a;
    for (int j = 0, r = 0, m = 0; j < kChunkIn; ++j) {
        const int q = r * kDs1Phase + m;
        th_buf[q] = th;
        sp[q] = s[j];
        if (++r == 5) {
            r = 0;
            ++m;
        }
        st += a;
        th += st;
        if (th > kTwoPi)
            th -= kTwoPi;
        else if (th < -kTwoPi)
            th += kTwoPi;
    }
    o.theta = th;
    o.step = st;
    sincos_kernel(th_buf, cs, ss, kMixSplit);
    for (int j = 0; j < kMixSplit; ++j) {
        const double v = sp[j];
        c[j] = static_cast<float>(v * cs[j]);
        sn[j] = static_cast<float>(v * ss[j]);
    }
}

namespace {

// Eight lanes of doubles: lane l of a step's vector belongs to chunk l.
typedef double mix_lanes __attribute__((vector_size(8 * kMixLanes)));
static_assert(kMixLanes == 8);

// The 8 x 8 transpose of rows[0], rows[5], ..., rows[35]: out[l] holds lane l of each of them,
// in order (three stages of exact moves).
[[gnu::always_inline]] inline void transpose_every_fifth(const mix_lanes* rows, mix_lanes* out) {
    const mix_lanes r0 = rows[0], r1 = rows[5], r2 = rows[10], r3 = rows[15], r4 = rows[20],
                    r5 = rows[25], r6 = rows[30], r7 = rows[35];
    const mix_lanes t0 = __builtin_shufflevector(r0, r1, 0, 8, 2, 10, 4, 12, 6, 14);
    const mix_lanes t1 = __builtin_shufflevector(r0, r1, 1, 9, 3, 11, 5, 13, 7, 15);
    const mix_lanes t2 = __builtin_shufflevector(r2, r3, 0, 8, 2, 10, 4, 12, 6, 14);
    const mix_lanes t3 = __builtin_shufflevector(r2, r3, 1, 9, 3, 11, 5, 13, 7, 15);
    const mix_lanes t4 = __builtin_shufflevector(r4, r5, 0, 8, 2, 10, 4, 12, 6, 14);
    const mix_lanes t5 = __builtin_shufflevector(r4, r5, 1, 9, 3, 11, 5, 13, 7, 15);
    const mix_lanes t6 = __builtin_shufflevector(r6, r7, 0, 8, 2, 10, 4, 12, 6, 14);
    const mix_lanes t7 = __builtin_shufflevector(r6, r7, 1, 9, 3, 11, 5, 13, 7, 15);
    const mix_lanes u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const mix_lanes u1 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const mix_lanes u2 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const mix_lanes u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const mix_lanes u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const mix_lanes u5 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const mix_lanes u6 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const mix_lanes u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    out[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
    out[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
    out[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
    out[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
    out[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
    out[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
    out[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
    out[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

typedef int16_t mix_samples __attribute__((vector_size(2 * kMixLanes)));
typedef int16_t mix_wide_samples __attribute__((vector_size(64))); // 32 samples
typedef int32_t mix_ints __attribute__((vector_size(4 * kMixLanes)));
typedef float mix_floats __attribute__((vector_size(4 * kMixLanes)));

// One step of every lane's phase recurrence, as mix_chunk_split takes it.
// Both wrapped values are formed beside the comparisons, so that only one addition and the
// choices lie on the path from one step to the next.
[[gnu::always_inline]] inline void step_phases(mix_lanes& th, mix_lanes& st, const mix_lanes& a) {
    st += a;
    const mix_lanes x = th + st;
    const mix_lanes down = x - kTwoPi;
    const mix_lanes up = x + kTwoPi;
    th = x > kTwoPi ? down : (x < -kTwoPi ? up : x);
}

} // namespace

TOLVANE_VECTOR_CLONES void mix_chunks_split(const int16_t (*s)[kChunkIn], demod_osc* o, int n,
                                            float (*c)[kMixSplit], float (*sn)[kMixSplit]) {
    // Lane l steps oscillator o[l] as mix_chunk_split steps its one oscillator; lanes past n
    // repeat lane 0 and are dropped.
    mix_lanes th, st, a;
    for (int l = 0; l < kMixLanes; ++l) {
        const demod_osc& ol = o[l < n ? l : 0];
        th[l] = ol.theta;
        st[l] = ol.step;
        a[l] = ol.a;
    }
    // Forty steps make a group: its steps r, r + 5, ..., r + 35 are eight consecutive places of
    // phase r of every lane, so a transpose of those eight steps gives each lane's eight phases
    // in one vector, whose sines, cosines and products are formed and stored whole. The next
    // group's serial steps are taken in between, eight before each phase, so that their latency
    // hides behind this group's arithmetic.
    constexpr int kGroup = 40;
    constexpr int kGroups = kChunkIn / kGroup;
    static_assert(kGroups >= 1 && kGroup == 5 * kMixLanes);
    mix_lanes buf[2][kGroup];
    mix_lanes* cur = buf[0];
    mix_lanes* next = buf[1];
    for (int i = 0; i < kGroup; ++i) {
        cur[i] = th;
        step_phases(th, st, a);
    }
    for (int g = 0; g < kGroups; ++g) {
        const bool more = g + 1 < kGroups;
        const int m0 = g * (kGroup / 5);
        // Each kept lane's forty samples of the group, split by phase: grp[l][r][i] is sample
        // 5 (m0 + i) + r.
        mix_samples grp[kMixLanes][5];
        for (int l = 0; l < n; ++l) {
            mix_wide_samples lo, hi = {};
            std::memcpy(&lo, s[l] + kGroup * g, sizeof lo);
            std::memcpy(&hi, s[l] + kGroup * g + 32, 8 * sizeof(int16_t));
            grp[l][0] = __builtin_shufflevector(lo, hi, 0, 5, 10, 15, 20, 25, 30, 35);
            grp[l][1] = __builtin_shufflevector(lo, hi, 1, 6, 11, 16, 21, 26, 31, 36);
            grp[l][2] = __builtin_shufflevector(lo, hi, 2, 7, 12, 17, 22, 27, 32, 37);
            grp[l][3] = __builtin_shufflevector(lo, hi, 3, 8, 13, 18, 23, 28, 33, 38);
            grp[l][4] = __builtin_shufflevector(lo, hi, 4, 9, 14, 19, 24, 29, 34, 39);
        }
        for (int r = 0; r < 5; ++r) {
            if (more)
                for (int i = 0; i < kMixLanes; ++i) {
                    next[kMixLanes * r + i] = th;
                    step_phases(th, st, a);
                }
            // thb[8 l + i]: lane l's phase at place m0 + i of phase r.
            mix_lanes thb[kMixLanes];
            transpose_every_fifth(cur + r, thb);
            double cs[kMixLanes * 8], ss[kMixLanes * 8];
            sincos_kernel(reinterpret_cast<const double*>(thb), cs, ss, kMixLanes * 8);
            const int q = r * kDs1Phase + m0;
            for (int l = 0; l < n; ++l) {
                const mix_samples s16 = grp[l][r];
                // Through 32-bit integers: a direct conversion compiles to scalar code.
                const mix_lanes v =
                    __builtin_convertvector(__builtin_convertvector(s16, mix_ints), mix_lanes);
                mix_lanes cv, sv;
                std::memcpy(&cv, cs + 8 * l, sizeof cv);
                std::memcpy(&sv, ss + 8 * l, sizeof sv);
                const mix_floats fc = __builtin_convertvector(v * cv, mix_floats);
                const mix_floats fs = __builtin_convertvector(v * sv, mix_floats);
                std::memcpy(c[l] + q, &fc, sizeof fc);
                std::memcpy(sn[l] + q, &fs, sizeof fs);
            }
        }
        std::swap(cur, next);
    }
    // The steps after the last group, the places no sample takes ((r, kChunkIn / 5) for r >= 2:
    // phase 0, sample 0) and the padding: 32 places, formed as the single-chunk mixer forms them.
    constexpr int kRest = kChunkIn - kGroups * kGroup;
    constexpr int kTail = kRest + (5 - kChunkIn % 5) + (kMixSplit - 5 * kDs1Phase);
    static_assert(kTail == 32);
    int tq[kTail];
    {
        int k = 0;
        for (int j = kGroups * kGroup; j < kChunkIn; ++j) tq[k++] = (j % 5) * kDs1Phase + j / 5;
        for (int r = kChunkIn % 5; r < 5; ++r) tq[k++] = r * kDs1Phase + kChunkIn / 5;
        for (int q = 5 * kDs1Phase; q < kMixSplit; ++q) tq[k++] = q;
    }
    double tth[kMixLanes][kTail] = {};
    for (int k = 0; k < kRest; ++k) {
        for (int l = 0; l < kMixLanes; ++l) tth[l][k] = th[l];
        step_phases(th, st, a);
    }
    for (int l = 0; l < n; ++l) {
        double cs[kTail], ss[kTail];
        sincos_kernel(tth[l], cs, ss, kTail);
        for (int k = 0; k < kTail; ++k) {
            const double v = k < kRest ? s[l][kGroups * kGroup + k] : 0.0;
            c[l][tq[k]] = static_cast<float>(v * cs[k]);
            sn[l][tq[k]] = static_cast<float>(v * ss[k]);
        }
    }
    for (int l = 0; l < n; ++l) {
        o[l].theta = th[l];
        o[l].step = st[l];
    }
}

void mix_chunk(const int16_t* s, demod_osc& o, float* c, float* sn) {
    std::vector<float> cs(kMixSplit), ss(kMixSplit);
    mix_chunk_split(s, o, cs.data(), ss.data());
    for (int j = 0; j < kChunkIn; ++j) {
        c[j] = cs[static_cast<size_t>((j % 5) * kDs1Phase + j / 5)];
        sn[j] = ss[static_cast<size_t>((j % 5) * kDs1Phase + j / 5)];
    }
}

namespace {

// c ? a : b by bit masks: both values are formed first, so no arithmetic hangs on a branch and
// the loop stays a vector loop.
inline double pick(bool c, double a, double b) {
    const uint64_t m = 0 - static_cast<uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<uint64_t>(a) & m) |
                                 (std::bit_cast<uint64_t>(b) & ~m));
}

// Body of atan2_approx, inlined where the count is a constant so the loop vectorises.
[[gnu::always_inline]] inline void
atan2_kernel(const float* __restrict y, const float* __restrict x, double* __restrict r, int n) {
    // With t = min(|x|, |y|) / max(|x|, |y|) in [0, 1], atan(t) = c + atan(u), u = (t - tan c) /
    // (1 + t tan c), for c = 0, pi/8 or pi/4 as t lies below tan(pi/16), below tan(3 pi/16) or
    // above; |u| <= tan(pi/16), where the odd series to u^19 is accurate to 2^-50. The octant
    // then follows from the swap and the signs, without branches, so the loop vectorises.
    constexpr double kPi = 3.141592653589793116, kPio2 = 1.570796326794896558,
                     kPio4 = 0.7853981633974482790, kPio8 = 0.3926990816987241395;
    constexpr double kTan1 = 0.19891236737965800691; // tan(pi/16)
    constexpr double kTan3 = 0.66817863791929891999; // tan(3 pi/16)
    constexpr double kTan2 = 0.41421356237309504880; // tan(pi/8)
    constexpr double kMax = std::numeric_limits<double>::max();
    for (int j = 0; j < n; ++j) {
        const double xv = x[j];
        const double yv = y[j];
        const double ax = std::fabs(xv);
        const double ay = std::fabs(yv);
        const bool sw = ay > ax;
        const double num = pick(sw, ax, ay);
        const double den = pick(sw, ay, ax);
        const bool b3 = num > kTan3 * den;
        const bool b1 = num > kTan1 * den;
        const double tc = pick(b3, 1.0, pick(b1, kTan2, 0.0));
        const double cc = pick(b3, kPio4, pick(b1, kPio8, 0.0));
        const double u = (num - tc * den) / (den + tc * num);
        const double z = u * u;
        const double poly =
            -1.0 / 3.0 +
            z * (1.0 / 5.0 +
                 z * (-1.0 / 7.0 +
                      z * (1.0 / 9.0 +
                           z * (-1.0 / 11.0 +
                                z * (1.0 / 13.0 +
                                     z * (-1.0 / 15.0 + z * (1.0 / 17.0 + z * (-1.0 / 19.0))))))));
        double at = cc + (u + u * (z * poly));
        at = pick(sw, kPio2 - at, at);
        at = pick(xv < 0.0, kPi - at, at);
        at = pick(yv < 0.0, -at, at);
        const bool usable = (ax > 0.0) & (ay > 0.0) & (ax <= kMax) & (ay <= kMax);
        r[j] = pick(usable, at, std::numeric_limits<double>::quiet_NaN());
    }
}

constexpr int kAtanPiece = 256; // pairs approximated at a time

TOLVANE_VECTOR_CLONES void atan2_piece(const float* y, const float* x, double* r) {
    atan2_kernel(y, x, r, kAtanPiece);
}

} // namespace

TOLVANE_VECTOR_CLONES void atan2_approx(const float* y, const float* x, double* r, int n) {
    atan2_kernel(y, x, r, n);
}

namespace {

// Which way an unwrapping step moves the offset: -1 when the phase fell by more than pi (2 pi
// added), +1 when it rose by more than pi (2 pi taken off), 0 otherwise.
inline int wrap_side(double delta) {
    constexpr double kPi = kTwoPi / 2.0;
    return delta < -kPi ? -1 : (delta > kPi ? 1 : 0);
}

inline double with_wrap(double offset, int side) {
    if (side < 0) return offset + kTwoPi;
    if (side > 0) return offset - kTwoPi;
    return offset;
}

inline double exact_phase(const float* c, const float* s, int q) {
    return -std::atan2(static_cast<double>(s[q]), static_cast<double>(c[q]));
}

} // namespace

namespace {

// Bound on |approximation - library value| relative to the value: the approximation's 2^-44 and
// the library's few units in the last place, with a wide margin.
constexpr double kUnwrapRel = 0x1p-40;

// Values unwrap_run looks at together.
constexpr int kRun = 64;

// The step-by-step unwrapping of approx[0 .. kRun) while it needs no wrap and every value is
// decided (its interval rounds to one float): those steps leave the offset as it is, so each
// interval and its predecessor's are known before any step is taken, and the values can be
// checked side by side. Returns the number k of leading such values, whose phases it has written
// and the last of whose intervals is now the previous one. It writes phase[0 .. kRun) whole; the
// entries from k on are written again when their values are decided. approx[-1] must be
// readable (its value is not used). A value it stops at (or a NaN anywhere) is left to the
// step-by-step way, which decides it as before.
[[gnu::always_inline]] inline int unwrap_run(const double* approx, double offset, double& prev_lo,
                                             double& prev_hi, float* phase) {
    constexpr double kPi = kTwoPi / 2.0;
    const double plo0 = prev_lo, phi0 = prev_hi;
    int64_t first = kRun; // the first value that is not so
    for (int t = 0; t < kRun; ++t) {
        const double pa = -approx[t];
        const double e = std::fabs(pa) * kUnwrapRel;
        const double lo = (pa - e) + offset, hi = (pa + e) + offset;
        // The predecessor's interval, formed the same way (for t = 0, the one carried in).
        const double pb = -approx[t - 1];
        const double eb = std::fabs(pb) * kUnwrapRel;
        const double plo = t == 0 ? plo0 : (pb - eb) + offset;
        const double phi = t == 0 ? phi0 : (pb + eb) + offset;
        const double da = lo - phi, db = hi - plo;
        // The floats compared through their exact double values, bit for bit (a NaN fails).
        const float fl = static_cast<float>(lo);
        const double l = fl;
        const double h = static_cast<float>(hi);
        phase[t] = fl;
        const bool ok = (da >= -kPi) & (da <= kPi) & (db >= -kPi) & (db <= kPi) & (l == h) &
                        (std::bit_cast<int64_t>(l) == std::bit_cast<int64_t>(h));
        const int64_t bad = ok ? int64_t{kRun} : int64_t{t};
        first = bad < first ? bad : first;
    }
    const int k = static_cast<int>(first);
    if (k > 0) {
        const double pa = -approx[k - 1];
        const double e = std::fabs(pa) * kUnwrapRel;
        prev_lo = (pa - e) + offset;
        prev_hi = (pa + e) + offset;
    }
    return k;
}

} // namespace

TOLVANE_VECTOR_CLONES void unwrap_phases(const float* c, const float* s, int n, demod_unwrap& uw,
                                         float* phase) {
    if (n <= 0) return;
    // The mixer multiplies by cos and sin (not -sin), so the received phase relative to the
    // oscillator is the negated angle of the baseband pair.
    if (!uw.started) {
        uw.prev = exact_phase(c, s, 0);
        uw.started = true;
    }
    constexpr int kPiece = kAtanPiece;
    // approx[-1] exists for unwrap_run's reads.
    double approx_buf[kPiece + 1] = {};
    double* approx = approx_buf + 1;
    float ys[kPiece], xs[kPiece];
    double offset = uw.offset;
    // The previous unwrapped phase is known to lie in [prev_lo, prev_hi]; both ends are equal
    // when it is known exactly.
    double prev_lo = uw.prev, prev_hi = uw.prev;
    for (int q0 = 0; q0 < n; q0 += kPiece) {
        const int m = std::min(kPiece, n - q0);
        if (m == kPiece) {
            atan2_piece(s + q0, c + q0, approx);
        } else {
            // A whole piece every time (the loop then vectorises); the unused tail reads as 1.
            std::copy(s + q0, s + q0 + m, ys);
            std::copy(c + q0, c + q0 + m, xs);
            std::fill(ys + m, ys + kPiece, 1.0f);
            std::fill(xs + m, xs + kPiece, 1.0f);
            atan2_piece(ys, xs, approx);
        }
        for (int i = 0; i < m;) {
            if (m - i >= kRun) {
                // The common case first, kRun values side by side: no wrap and every value
                // decided, with the offset unchanged. The values up to the first that is not
                // so are taken; that one goes the step-by-step way below.
                const int k = unwrap_run(approx + i, offset, prev_lo, prev_hi, phase + q0 + i);
                if (k > 0) {
                    i += k;
                    continue;
                }
            }
            const int q = q0 + i;
            ++i;
            // Every step below rounds monotonically, so the ends of the interval bound every
            // outcome: when they agree, the library value gives the same. A NaN (no
            // approximation) fails the comparison of the floats.
            const double pa = -approx[q - q0];
            const double e = std::fabs(pa) * kUnwrapRel;
            const double lo = pa - e, hi = pa + e;
            const int side = wrap_side((lo + offset) - prev_hi);
            if (side == wrap_side((hi + offset) - prev_lo)) {
                const double off = with_wrap(offset, side);
                const double ulo = lo + off, uhi = hi + off;
                const float flo = static_cast<float>(ulo);
                const float fhi = static_cast<float>(uhi);
                if (flo == fhi && std::bit_cast<uint32_t>(flo) == std::bit_cast<uint32_t>(fhi)) {
                    offset = off;
                    prev_lo = ulo;
                    prev_hi = uhi;
                    phase[q] = flo;
                    continue;
                }
            }
            // Undecided (or no approximation): the library value, with the previous phase
            // made exact first.
            if (prev_lo != prev_hi) prev_lo = exact_phase(c, s, q - 1) + offset;
            const double p = exact_phase(c, s, q);
            offset = with_wrap(offset, wrap_side(p + offset - prev_lo));
            prev_lo = prev_hi = p + offset;
            phase[q] = static_cast<float>(prev_lo);
        }
    }
    if (prev_lo != prev_hi) prev_lo = exact_phase(c, s, n - 1) + offset;
    uw.offset = offset;
    uw.prev = prev_lo;
}

int chunk_write_count(int64_t nread) {
    if (nread > kChunkTail) return kChunkOut;
    if (nread >= kChunkLeadIn) return static_cast<int>(nread - kChunkLeadIn);
    return 0;
}

namespace {

// amp[q] = |(c[q], s[q])| for a chunk's outputs. The square root is the exact IEEE one (this file
// is built without errno for math functions, so it is a vector instruction).
TOLVANE_VECTOR_CLONES void amplitudes(const float* __restrict c, const float* __restrict s,
                                      float* __restrict amp) {
    static_assert(kChunkOut % 8 == 0);
    for (int q = 0; q < kChunkOut; ++q) {
        const double cv = c[q];
        const double sv = s[q];
        amp[q] = static_cast<float>(std::sqrt(cv * cv + sv * sv));
    }
}

} // namespace

int demod_chunk(const int16_t* samsi, demod_osc& o, demod_unwrap& uw, demod_work& wk, float* phase,
                float* amp) {
    mix_chunk_split(samsi, o, wk.Lo1c, wk.Lo1s);
    return demod_mixed_chunk(wk.Lo1c, wk.Lo1s, uw, wk, phase, amp);
}

int baseband_chunk(const float* c, const float* sn, demod_work& wk) {
    // Each decimator starts h samples into its input so that the whole chunk is used;
    // Lo2cs2[v] is centred on chunk sample 333 + 40 v.
    decimate_by_5_split(c, wk.Lo1cf);
    decimate_by_4(wk.Lo1cf + 9, wk.Lo2cs1, 131);
    decimate_by_2(wk.Lo2cs1 + 14, wk.Lo2cs2, 52);
    decimate_by_5_split(sn, wk.Lo1sf);
    decimate_by_4(wk.Lo1sf + 9, wk.Lo2ss1, 131);
    decimate_by_2(wk.Lo2ss1 + 14, wk.Lo2ss2, 52);
    // Back to the input rate: Ssbc[q] belongs to chunk sample 893 + q.
    if (interpolate_by_40(wk.Lo2cs2 + 14, wk.Ssbc, 23) != 0) return -1;
    if (interpolate_by_40(wk.Lo2ss2 + 14, wk.Ssbs, 23) != 0) return -1;
    return 0;
}

void unwrap_chunk(const float* c, const float* sn, demod_unwrap& uw, float* phase, float* amp) {
    unwrap_phases(c, sn, kChunkOut, uw, phase);
    amplitudes(c, sn, amp);
}

int demod_mixed_chunk(const float* c, const float* sn, demod_unwrap& uw, demod_work& wk,
                      float* phase, float* amp) {
    if (baseband_chunk(c, sn, wk) != 0) return -1;
    unwrap_chunk(wk.Ssbc, wk.Ssbs, uw, phase, amp);
    return 0;
}

namespace {

// Outcome of reading one chunk's samples.
constexpr int64_t kReadSeekFailed = -1;

// Runs the chunk loop of one sub-carrier. `read` fills 2707 samples starting at a sample index
// and returns how many came from the recording (the rest must be 1), or kReadSeekFailed.
// `write` takes the first `count` phase and amplitude values of a chunk and returns 0 or a
// status. Returns 0 or a status; kStatusUnknown when `cancel` (may be null) reads true, which it
// is checked for before every batch of chunks.
template <class Read, class Write>
int run_subcarrier(int64_t L, demod_osc o, Read&& read, Write&& write,
                   const std::atomic<bool>* cancel = nullptr) {
    // Chunks are read and mixed kMixLanes at a time (reading has no effects, so reading ahead of
    // a chunk that ends the loop changes nothing), then demodulated and written in order.
    struct batch {
        int16_t samsi[kMixLanes][kChunkIn];
        demod_osc osc[kMixLanes];
        int64_t nread[kMixLanes];
        float c[kMixLanes][kMixSplit], sn[kMixLanes][kMixSplit];
    };
    const auto b = std::make_unique<batch>();
    demod_work wk;
    demod_unwrap uw;
    float phase[kChunkOut];
    float amp[kChunkOut];
    const int64_t first_out = L + kFirstOutOffset;
    for (int64_t g0 = 0;; g0 += kMixLanes) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return kStatusUnknown;
        // Lanes [0, n) are read; the last of them may end the loop. Lanes [0, nmix) are mixed.
        int n = 0, nmix = 0;
        bool last = false;
        while (n < kMixLanes && !last) {
            const int64_t g = g0 + n;
            const int64_t nread = read(first_out + kChunkOut * g - kChunkLeadIn, b->samsi[n]);
            b->nread[n] = nread;
            b->osc[n] = o;
            if (g > 0) osc_restart(b->osc[n], kChunkOut * g);
            ++n;
            const int count = nread == kReadSeekFailed ? 0 : chunk_write_count(nread);
            if (count > 0) nmix = n;
            last = count < kChunkOut;
        }
        if (nmix > 0) mix_chunks_split(b->samsi, b->osc, nmix, b->c, b->sn);
        for (int i = 0; i < n; ++i) {
            if (b->nread[i] == kReadSeekFailed) return kStatusSeek;
            const int count = chunk_write_count(b->nread[i]);
            // A chunk that writes nothing ends the sub-carrier; its output would be discarded.
            if (count == 0) return 0;
            if (demod_mixed_chunk(b->c[i], b->sn[i], uw, wk, phase, amp) != 0)
                return kStatusFilterMemory;
            const int rc = write(phase, amp, count);
            if (rc != 0) return rc;
            if (count < kChunkOut) return 0;
        }
    }
}

// Fills samsi from an in-memory recording; samples past its end read as 1.
int64_t read_mem(const int16_t* x, int64_t n, int64_t start, int16_t* samsi) {
    if (start < 0) return kReadSeekFailed;
    const int64_t avail = start < n ? std::min<int64_t>(n - start, kChunkIn) : 0;
    if (avail > 0) std::memcpy(samsi, x + start, static_cast<size_t>(avail) * sizeof(int16_t));
    std::fill(samsi + avail, samsi + kChunkIn, static_cast<int16_t>(1));
    return avail;
}

// Fills samsi from the recording (16-bit little-endian after the header); samples past its end
// read as 1.
int64_t read_recording_chunk(const Recording& rec, int64_t start, int16_t* samsi) {
    if (start < 0) return kReadSeekFailed;
    const int64_t nread = rec.read_samples(start, kChunkIn, samsi);
    if (nread < 0) return kReadSeekFailed;
    std::fill(samsi + nread, samsi + kChunkIn, static_cast<int16_t>(1));
    return nread;
}

// Number of samples the recording holds (complete 16-bit words after the header): the largest
// count c with sample c - 1 readable, found by bisection.
int64_t samples_held(const Recording& rec) {
    int16_t v;
    int64_t lo = 0, hi = rec.nsamp(); // sample lo - 1 is readable (or lo = 0); hi bounds the count
    if (hi > 0 && rec.read_samples(hi - 1, 1, &v) == 1) return hi;
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (rec.read_samples(mid - 1, 1, &v) == 1)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// Demodulates sub-carrier k of the recording straight into its tracks.
int demod_into_tracks(const Recording& rec, const DemodPlan& plan, int k, Tracks& out,
                      DemodProgress* progress, bool defer, const std::atomic<bool>* cancel) {
    TrackDeriver derive(out.dif7n[k].data(), out.dif7n[k].valid, out.dmamp[k].data(),
                        out.dmamp[k].valid, defer);
    const demod_osc o = osc_start(plan.fc[k], plan.t_period, plan.drift_rate, plan.ph_acc);
    const int rc = run_subcarrier(
        plan.L, o,
        [&rec](int64_t start, int16_t* s) { return read_recording_chunk(rec, start, s); },
        [&derive, &out, progress](float* ph, float* am, int count) {
            // The chunk loop writes one value for every sample from L + 2048 to the end; more
            // would mean it read past the recording.
            if (derive.received() + count > out.ntrack) return static_cast<int>(kStatusUnknown);
            derive.push(ph, am, count);
            if (progress) progress->done.fetch_add(count, std::memory_order_relaxed);
            return 0;
        },
        cancel);
    const int status = rc != 0 ? rc : derive.received() == out.ntrack ? 0 : kStatusUnknown;
    // The storage is not cleared beforehand: what a failed sub-carrier did not reach is set now,
    // so that every value of a track has been written whatever happens to it.
    if (status != 0) derive.clear_unwritten();
    return status;
}

// The demodulation on several threads. Each sub-carrier's recording is cut into windows of chunks:
// a chunk's mixing, decimation and interpolation depend on its samples alone (its oscillator starts
// from the closed form), so the chunks of every window of every sub-carrier are taken by any
// thread, a batch of kMixLanes at a time; the unwrapping, which carries its offset from chunk to
// chunk, and the derivation of the tracks then take each sub-carrier's windows in order, on
// whichever thread is free, with the very operations of the one-thread loop. Every stored value is
// therefore the one a sequential pass gives. A few windows of each sub-carrier are held at once, so
// the extra memory is small and fixed.
constexpr int kWindowChunks = 32;
constexpr int kWindowBatches = kWindowChunks / kMixLanes;
constexpr int kWindowsHeld = 3;
static_assert(kWindowChunks % kMixLanes == 0);

struct WindowBuffer {
    float c[kWindowChunks][kChunkOut]; // baseband of each chunk (Ssbc, Ssbs)
    float s[kWindowChunks][kChunkOut];
    int64_t nread[kWindowChunks]; // samples read for the chunk, or kReadSeekFailed
    int rc[kWindowChunks];        // baseband_chunk's result
};

// One sub-carrier's place in the pipeline (under the scheduler's lock, except the fields only its
// unwrapping task touches: uw and derive, which one task at a time uses).
struct SubcarrierPipe {
    demod_osc o0;
    std::unique_ptr<TrackDeriver> derive;
    demod_unwrap uw;
    int64_t windows = 0;       // windows to compute
    int64_t next_window = 0;   // next window whose batches are handed out
    int next_batch = 0;        // its next batch
    int64_t unwrap_window = 0; // next window to unwrap
    std::array<int, kWindowsHeld> batches_done{};
    std::array<std::unique_ptr<WindowBuffer>, kWindowsHeld> buf;
    bool unwrapping = false;
    bool finished = false;
    int status = 0;
};

// A worker's scratch for one batch of chunks.
struct BatchScratch {
    int16_t samsi[kMixLanes][kChunkIn];
    demod_osc osc[kMixLanes];
    float c[kMixLanes][kMixSplit], sn[kMixLanes][kMixSplit];
    demod_work wk;
};

class DemodPipeline {
  public:
    DemodPipeline(const Recording& rec, const DemodPlan& plan, Tracks& out, DemodProgress* progress,
                  const std::atomic<bool>* cancel)
        : rec_(rec), out_(out), progress_(progress), cancel_(cancel),
          first_out_(static_cast<int64_t>(plan.L) + kFirstOutOffset),
          chunks_(out.ntrack / kChunkOut + 1) {
        for (int k = 0; k < kNumSub; ++k) {
            SubcarrierPipe& p = pipes_[static_cast<size_t>(k)];
            p.o0 = osc_start(plan.fc[k], plan.t_period, plan.drift_rate, plan.ph_acc);
            p.derive = std::make_unique<TrackDeriver>(out.dif7n[k].data(), out.dif7n[k].valid,
                                                      out.dmamp[k].data(), out.dmamp[k].valid);
            p.windows = (chunks_ + kWindowChunks - 1) / kWindowChunks;
            for (auto& b : p.buf) b = std::make_unique_for_overwrite<WindowBuffer>();
        }
    }

    // A worker: takes tasks until every sub-carrier is finished.
    void work() {
        std::unique_ptr<BatchScratch> scratch;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            if (cancel_ && cancel_->load(std::memory_order_relaxed))
                for (SubcarrierPipe& p : pipes_)
                    if (!p.finished) finish(p, kStatusUnknown);
            int k = -1;
            int64_t w = 0;
            int batch = -1;
            pick(k, w, batch);
            if (k < 0) {
                if (all_finished()) return;
                cv_.wait(lock);
                continue;
            }
            SubcarrierPipe& p = pipes_[static_cast<size_t>(k)];
            WindowBuffer& b = *p.buf[static_cast<size_t>(w % kWindowsHeld)];
            lock.unlock();
            int failed = 0;
            try {
                if (batch >= 0) {
                    if (!scratch) scratch = std::make_unique_for_overwrite<BatchScratch>();
                    compute_batch(p, b, w, batch, *scratch);
                } else {
                    failed = unwrap_window(p, b, w);
                }
            } catch (const std::bad_alloc&) {
                failed = kStatusNoMemory;
            }
            lock.lock();
            if (batch >= 0) {
                ++p.batches_done[static_cast<size_t>(w % kWindowsHeld)];
            } else {
                p.unwrapping = false;
                p.batches_done[static_cast<size_t>(w % kWindowsHeld)] = 0;
                ++p.unwrap_window;
                if (failed != 0 || (!p.finished && p.unwrap_window == p.windows))
                    finish(p, failed != 0 ? failed : kEnded);
            }
            cv_.notify_all();
        }
    }

    // The status of sub-carrier k once every worker has returned.
    int status(int k) {
        SubcarrierPipe& p = pipes_[static_cast<size_t>(k)];
        int rc = p.status == kEnded ? 0 : p.status;
        if (rc == 0 && p.derive->received() != out_.ntrack) rc = kStatusUnknown;
        if (rc != 0) p.derive->clear_unwritten();
        return rc;
    }

  private:
    // finish()'s status for a sub-carrier whose chunks ended it (the loop's "return 0").
    static constexpr int kEnded = -1;

    void finish(SubcarrierPipe& p, int status) {
        if (p.finished) return;
        p.finished = true;
        p.status = status;
    }
    bool all_finished() const {
        for (const SubcarrierPipe& p : pipes_)
            if (!p.finished) return false;
        return true;
    }
    int batches_in(int64_t w) const {
        const int64_t left = chunks_ - w * kWindowChunks;
        const int64_t n = std::min<int64_t>(left, kWindowChunks);
        return static_cast<int>((n + kMixLanes - 1) / kMixLanes);
    }
    // The next task: a window ready to unwrap first (it frees a buffer), else the next batch of
    // the sub-carrier furthest behind that has a free buffer. k < 0: none now.
    void pick(int& k, int64_t& w, int& batch) {
        for (int j = 0; j < kNumSub; ++j) {
            SubcarrierPipe& p = pipes_[static_cast<size_t>(j)];
            if (p.finished || p.unwrapping || p.unwrap_window >= p.next_window + (p.next_batch > 0))
                continue;
            const int64_t u = p.unwrap_window;
            if (u >= p.windows) continue;
            if (p.batches_done[static_cast<size_t>(u % kWindowsHeld)] == batches_in(u)) {
                p.unwrapping = true;
                k = j;
                w = u;
                batch = -1;
                return;
            }
        }
        int best = -1;
        for (int j = 0; j < kNumSub; ++j) {
            const SubcarrierPipe& p = pipes_[static_cast<size_t>(j)];
            if (p.finished || p.next_window >= p.windows ||
                p.next_window >= p.unwrap_window + kWindowsHeld)
                continue;
            if (best < 0 || p.next_window < pipes_[static_cast<size_t>(best)].next_window) best = j;
        }
        if (best < 0) return;
        SubcarrierPipe& p = pipes_[static_cast<size_t>(best)];
        k = best;
        w = p.next_window;
        batch = p.next_batch;
        if (++p.next_batch == batches_in(w)) {
            p.next_batch = 0;
            ++p.next_window;
        }
    }

    // Reads, mixes and takes to baseband the chunks of one batch.
    void compute_batch(const SubcarrierPipe& p, WindowBuffer& b, int64_t w, int batch,
                       BatchScratch& x) {
        const int64_t g0 = w * kWindowChunks + static_cast<int64_t>(batch) * kMixLanes;
        const int n = static_cast<int>(std::min<int64_t>(kMixLanes, chunks_ - g0));
        const int slot0 = batch * kMixLanes;
        for (int i = 0; i < n; ++i) {
            const int64_t g = g0 + i;
            b.nread[slot0 + i] =
                read_recording_chunk(rec_, first_out_ + kChunkOut * g - kChunkLeadIn, x.samsi[i]);
            x.osc[i] = p.o0;
            if (g > 0) osc_restart(x.osc[i], kChunkOut * g);
        }
        mix_chunks_split(x.samsi, x.osc, n, x.c, x.sn);
        for (int i = 0; i < n; ++i) {
            const int64_t nread = b.nread[slot0 + i];
            b.rc[slot0 + i] = 0;
            if (nread == kReadSeekFailed || chunk_write_count(nread) == 0) continue;
            b.rc[slot0 + i] = baseband_chunk(x.c[i], x.sn[i], x.wk);
            std::memcpy(b.c[slot0 + i], x.wk.Ssbc, sizeof b.c[0]);
            std::memcpy(b.s[slot0 + i], x.wk.Ssbs, sizeof b.s[0]);
        }
    }

    // Unwraps window w's chunks in order and derives the tracks from them, as the one-thread
    // loop does chunk by chunk. Returns a status that ends the sub-carrier, kEnded when its
    // chunks end it, or 0.
    int unwrap_window(SubcarrierPipe& p, WindowBuffer& b, int64_t w) {
        float phase[kChunkOut], amp[kChunkOut];
        const int64_t g0 = w * kWindowChunks;
        const int n = static_cast<int>(std::min<int64_t>(kWindowChunks, chunks_ - g0));
        for (int i = 0; i < n; ++i) {
            if (b.nread[i] == kReadSeekFailed) return kStatusSeek;
            const int count = chunk_write_count(b.nread[i]);
            if (count == 0) return kEnded;
            if (b.rc[i] != 0) return kStatusFilterMemory;
            unwrap_chunk(b.c[i], b.s[i], p.uw, phase, amp);
            if (p.derive->received() + count > out_.ntrack) return kStatusUnknown;
            p.derive->push(phase, amp, count);
            if (progress_) progress_->done.fetch_add(count, std::memory_order_relaxed);
            if (count < kChunkOut) return kEnded;
        }
        return 0;
    }

    const Recording& rec_;
    Tracks& out_;
    DemodProgress* progress_;
    const std::atomic<bool>* cancel_;
    const int64_t first_out_;
    const int64_t chunks_; // chunks of each sub-carrier, the last of them writing less than 920
    std::array<SubcarrierPipe, kNumSub> pipes_;
    std::mutex m_;
    std::condition_variable cv_;
};

int demodulate_pass(const Recording& rec, const DemodPlan& plan, int threads, Tracks& out,
                    DemodProgress* progress, const DemodSchedule* schedule,
                    const std::atomic<bool>* cancel) {
    const int64_t first_out = static_cast<int64_t>(plan.L) + kFirstOutOffset;
    // The first chunk starts before the first output; one before the recording cannot be read.
    if (first_out - kChunkLeadIn < 0) return kStatusSeek;
    out.ntrack = std::max<int64_t>(samples_held(rec) - first_out, 0);
    const int64_t ndif = std::max<int64_t>(out.ntrack - 117, 0);
    const int64_t namp = std::max<int64_t>(out.ntrack - 111, 0);
    if (progress) {
        progress->done.store(0);
        progress->total.store(kNumSub * out.ntrack);
    }
    std::array<int, kNumSub> status{};
    const auto one = [&](int k, AmpTracks amp) {
        const auto kk = static_cast<size_t>(k);
        // Cancelled: not even the tracks' storage is made (filling it takes a while).
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            status[kk] = kStatusUnknown;
            return;
        }
        const bool defer = amp == AmpTracks::deferred;
        // Obtained on the first pass, by the thread that fills them (so their first touch is
        // there); a later pass, or a later transmission, reuses them. Their entries are not
        // cleared: the demodulation writes every one.
        Track& d = out.dif7n[kk];
        Track& a = out.dmamp[kk];
        d.prepare(ndif);
        a.prepare(namp);
        // Deferred amplitudes reach 20 entries into the zero guard, which finish_amplitudes
        // clears again (prepare() has cleared the guards of a reused track).
        out.amp_deferred[kk] = defer;
        status[kk] = demod_into_tracks(rec, plan, k, out, progress, defer, cancel);
    };
    const int first = schedule ? schedule->first : -1;
    if (first >= 0 && first < kNumSub && schedule->then && resolve_threads(threads) == 1) {
        one(first, AmpTracks::derived);
        const AmpTracks rest =
            status[static_cast<size_t>(first)] == 0 ? schedule->then(out) : AmpTracks::derived;
        for (int k = 0; k < kNumSub; ++k)
            if (k != first) one(k, rest);
    } else if (resolve_threads(threads) == 1) {
        for (int k = 0; k < kNumSub; ++k) one(k, AmpTracks::derived);
    } else {
        if (cancel && cancel->load(std::memory_order_relaxed)) return kStatusUnknown;
        for (int k = 0; k < kNumSub; ++k) {
            const auto kk = static_cast<size_t>(k);
            out.dif7n[kk].prepare(ndif);
            out.dmamp[kk].prepare(namp);
            out.amp_deferred[kk] = false;
        }
        DemodPipeline pipe(rec, plan, out, progress, cancel);
        parallel_for(resolve_threads(threads), threads, [&pipe](int) { pipe.work(); });
        for (int k = 0; k < kNumSub; ++k) status[static_cast<size_t>(k)] = pipe.status(k);
    }
    for (int rc : status)
        if (rc != 0) return rc;
    return 0;
}

} // namespace

int demodulate(const Recording& rec, const DemodPlan& plan, int threads, Tracks& out,
               DemodProgress* progress, const DemodSchedule* schedule,
               const std::atomic<bool>* cancel) {
    try {
        return demodulate_pass(rec, plan, threads, out, progress, schedule, cancel);
    } catch (const std::bad_alloc&) {
        return kStatusNoMemory;
    }
}

int demod_subcarrier_mem(const int16_t* x, int64_t n, int32_t L, double fc, double T, double r,
                         std::vector<float>& phase, std::vector<float>& amp) {
    const int64_t first = static_cast<int64_t>(L) + kFirstOutOffset;
    const int64_t nt = n > first ? n - first : 0;
    try {
        phase.resize(static_cast<size_t>(nt));
        amp.resize(static_cast<size_t>(nt));
    } catch (const std::bad_alloc&) {
        return kStatusNoMemory;
    }
    const double a = kTwoPi * r * T * T;
    size_t pos = 0;
    try { // the chunk loop's working arrays
        return run_subcarrier(
            L, osc_start(fc, T, r, a),
            [x, n](int64_t start, int16_t* s) { return read_mem(x, n, start, s); },
            [&](float* ph, float* am, int count) {
                std::copy(ph, ph + count, phase.begin() + static_cast<ptrdiff_t>(pos));
                std::copy(am, am + count, amp.begin() + static_cast<ptrdiff_t>(pos));
                pos += static_cast<size_t>(count);
                return 0;
            });
    } catch (const std::bad_alloc&) {
        return kStatusNoMemory;
    }
}

namespace {

// Phase advance over the window, in level units.
inline float phase_advance(float later, float earlier) {
    return static_cast<float>((static_cast<double>(later) - static_cast<double>(earlier)) /
                              kLevelUnit);
}

// e[t] = phase_advance(later[t], earlier[t]), eight at a time in explicit vectors (the same
// subtraction, division and rounding in each lane).
[[gnu::always_inline]] inline void phase_advances(const float* later, const float* earlier,
                                                  float* e, int64_t n) {
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        v8f a, b;
        std::memcpy(&a, later + t, sizeof a);
        std::memcpy(&b, earlier + t, sizeof b);
        const v8d d =
            (__builtin_convertvector(a, v8d) - __builtin_convertvector(b, v8d)) / kLevelUnit;
        const v8f r = __builtin_convertvector(d, v8f);
        std::memcpy(e + t, &r, sizeof r);
    }
    for (; t < n; ++t) e[t] = phase_advance(later[t], earlier[t]);
}

// amp_track[i] for i in [i0, i1): the mean of A[i + 91 .. i + 111], A indexed from entry `base`.
// A piece of the input is converted to double once (not once for each of the 21 sums it enters);
// sixteen outputs side by side in two vectors, each summed in the same order, so that enough sums
// are in flight to keep the adders busy.
TOLVANE_VECTOR_CLONES void amp_means(const float* A, int64_t base, int64_t i0, int64_t i1,
                                     float* amp_track) {
    constexpr int64_t kLanes = 16;
    constexpr int64_t kPiece = 256;
    static_assert(kPiece % kLanes == 0);
    double buf[kPiece + 20];
    int64_t i = i0;
    while (i1 - i >= kLanes) {
        const int64_t np = std::min(kPiece, (i1 - i) / kLanes * kLanes);
        // Index first: A may be the storage of amp_track itself, from entry 91 (base 91).
        const float* a = A + ((i - base) + 91);
        widen(a, buf, np + 20);
        for (int64_t q = 0; q < np; q += kLanes) {
            v8d s0 = {}, s1 = {};
            for (int j = 0; j <= 20; ++j) {
                v8d x0, x1;
                std::memcpy(&x0, buf + q + j, sizeof x0);
                std::memcpy(&x1, buf + q + j + 8, sizeof x1);
                s0 += x0;
                s1 += x1;
            }
            const v8f f0 = __builtin_convertvector(s0 / 21.0, v8f);
            const v8f f1 = __builtin_convertvector(s1 / 21.0, v8f);
            std::memcpy(amp_track + i + q, &f0, sizeof f0);
            std::memcpy(amp_track + i + q + 8, &f1, sizeof f1);
        }
        i += np;
    }
    for (; i < i1; ++i) {
        double s = 0.0;
        for (int64_t j = 91; j <= 111; ++j) s += static_cast<double>(A[(i - base) + j]);
        amp_track[i] = static_cast<float>(s / 21.0);
    }
}

// dif[i] for i in [i0, i0 + n): the phase advance over 90 samples, e[j] = (phi[j + 85] -
// phi[j - 5]) / unit, smoothed by smoothing_lowpass centred on e[i + 16]; the five phase values
// before the first are taken as the first. phi is indexed from entry `base`; e holds n + 32 floats.
TOLVANE_VECTOR_CLONES void phase_differences(const float* phi, int64_t base, int64_t i0, int64_t n,
                                             float* e, float* dif) {
    int64_t j = i0; // e[0] belongs to entry i0
    for (; j < 5 && j < i0 + n + 32; ++j)
        e[j - i0] = phase_advance(phi[j + 85 - base], phi[0 - base]);
    if (j < i0 + n + 32)
        phase_advances(phi + (j + 85 - base), phi + (j - 5 - base), e + (j - i0), i0 + n + 32 - j);
    smoothing_lowpass(e + 16, dif + i0, static_cast<uint32_t>(n));
}

} // namespace

void derive_tracks(const float* phi, const float* A, int64_t ntrack, float* dif, float* amp_track) {
    const int64_t namp = ntrack - 111;
    if (namp > 0) amp_means(A, 0, 0, namp, amp_track);
    // e is produced in blocks with the 32 values of filter overlap, so no full-length buffer is
    // needed.
    const int64_t nout = ntrack - 117;
    if (nout <= 0) return;
    constexpr int64_t kBlock = 4096;
    float e[kBlock + 32];
    for (int64_t i0 = 0; i0 < nout; i0 += kBlock)
        phase_differences(phi, 0, i0, std::min(kBlock, nout - i0), e, dif);
}

TrackDeriver::TrackDeriver(float* dif, int64_t ndif, float* amp_track, int64_t namp, bool defer)
    : dif_(dif), amp_(amp_track), ndif_(ndif), namp_(namp), defer_(defer) {}

void TrackDeriver::push(const float* phi, const float* A, int count) {
    if (count <= 0) return;
    phi_.insert(phi_.end(), phi, phi + count);
    if (defer_) {
        // A[j] for 91 <= j < namp + 111 goes to amp_track[j - 91].
        const int64_t lo = std::max<int64_t>(have_, 91);
        const int64_t hi = std::min<int64_t>(have_ + count, namp_ + 111);
        if (hi > lo) std::copy(A + (lo - have_), A + (hi - have_), amp_ + (lo - 91));
    } else {
        A_.insert(A_.end(), A, A + count);
    }
    have_ += count;
    // dif[i] reads phi[i + 117], amp_track[i] reads A[i + 111].
    const int64_t dif_end = std::min(ndif_, have_ - 117);
    if (dif_end > next_dif_) {
        const int64_t n = dif_end - next_dif_;
        e_.resize(static_cast<size_t>(n + 32));
        phase_differences(phi_.data(), base_, next_dif_, n, e_.data(), dif_);
        next_dif_ = dif_end;
    }
    const int64_t amp_end = std::min(namp_, have_ - 111);
    if (!defer_ && amp_end > next_amp_) {
        amp_means(A_.data(), base_, next_amp_, amp_end, amp_);
        next_amp_ = amp_end;
    }
    // Keep what the next entries read: phi from next_dif - 5 (phi[0] while next_dif < 5) and A
    // from next_amp + 91.
    const int64_t keep =
        std::max<int64_t>(0, defer_ ? next_dif_ - 5 : std::min(next_dif_ - 5, next_amp_ + 91));
    if (keep > base_) {
        const auto drop = static_cast<ptrdiff_t>(std::min<int64_t>(keep - base_, have_ - base_));
        phi_.erase(phi_.begin(), phi_.begin() + drop);
        if (!defer_) A_.erase(A_.begin(), A_.begin() + drop);
        base_ += drop;
    }
}

void TrackDeriver::clear_unwritten() {
    std::fill(dif_ + std::min(next_dif_, ndif_), dif_ + ndif_, 0.0f);
    if (defer_) {
        const int64_t written = std::max<int64_t>(std::min(have_, namp_ + 111) - 91, 0);
        std::fill(amp_ + std::min(written, namp_ + kAmpDeferredReach),
                  amp_ + namp_ + kAmpDeferredReach, 0.0f);
    } else {
        std::fill(amp_ + std::min(next_amp_, namp_), amp_ + namp_, 0.0f);
    }
}

void finish_amplitudes(Tracks& tracks, int threads) {
    parallel_for(kNumSub, threads, [&](int k) {
        const auto kk = static_cast<size_t>(k);
        if (!tracks.amp_deferred[kk]) return;
        Track& a = tracks.dmamp[kk];
        tracks.amp_deferred[kk] = false;
        if (a.store.empty()) return;
        // Entry i is the mean of the values at i .. i + 20: each entry is written after the
        // values it reads, and before any later entry reads them.
        float* d = a.data();
        if (a.valid > 0) amp_means(d, 91, 0, a.valid, d);
        std::fill(d + a.valid, d + a.valid + kAmpDeferredReach, 0.0f);
    });
}

} // namespace tolvane
