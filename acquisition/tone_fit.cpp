// Tone-burst detection and frequency fit on one magnitude spectrum.
#include "acquisition/tone_fit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "design/design.h"
#include "parallel/vec8.h"
#include "parallel/vector_clones.h"
#include "spectral/spectra.h"

namespace tolvane {

// Nominal frequencies of the 12 leader/trailer tones, Hz.
constexpr double pm_nom_lt[12] = {575.0,    805.0,    1006.167, 1128.684, 1236.168, 1358.666,
                                  1401.326, 1523.835, 1631.327, 1753.832, 1955.0,   2185.0};

// Measured 1024-point Hamming-windowed magnitude spectrum of a burst received at 11025 Hz
// without frequency error; element j is bin 47 + j. Eight values per row.
constexpr float trail_spec_nom[168] = {
    10034.6f,  14893.6f,  11735.5f,  7700.2f,   2704.0f,    167494.3f, 927897.5f, 794328.2f,
    81470.4f,  21305.9f,  11181.5f,  7735.7f,   6471.4f,    14808.1f,  6295.1f,   14638.6f,
    9088.7f,   9528.0f,   12927.1f,  11259.0f,  8600.0f,    11053.5f,  9109.6f,   7038.8f,
    7353.6f,   16557.7f,  31081.4f,  643428.1f, 1004615.8f, 271019.2f, 2588.2f,   10197.6f,
    9828.8f,   15977.2f,  10977.4f,  8035.3f,   12302.7f,   11091.7f,  7753.5f,   10471.3f,
    12867.7f,  7194.5f,   7063.2f,   14723.1f,  7717.9f,    134276.5f, 871966.9f, 804451.7f,
    100230.5f, 22856.0f,  14060.5f,  7533.6f,   9057.3f,    6950.2f,   20797.0f,  15470.3f,
    9026.1f,   121618.6f, 209411.2f, 65013.0f,  5064.1f,    11324.0f,  4325.1f,   8423.6f,
    11695.0f,  7970.8f,   21355.0f,  580096.2f, 974989.6f,  290736.8f, 12661.9f,  8433.3f,
    6464.0f,   20941.1f,  12691.1f,  13106.9f,  23469.3f,   8346.4f,   63023.1f,  210862.8f,
    126182.8f, 1999.9f,   66527.3f,  210862.8f, 120503.6f,  4221.8f,   17885.5f,  10303.9f,
    12545.8f,  20797.0f,  16885.0f,  5539.9f,   7647.2f,    100000.0f, 800755.6f, 845278.8f,
    129270.7f, 9057.3f,   12459.5f,  9862.8f,   5388.9f,    12867.7f,  5949.8f,   26546.1f,
    177214.8f, 188799.1f, 23577.6f,  12119.9f,  17498.5f,   7816.3f,   8007.6f,   8375.3f,
    6745.3f,   16982.4f,  13366.0f,  509917.6f, 994260.1f,  346337.9f, 5610.5f,   12274.4f,
    7211.1f,   3459.4f,   9236.3f,   7825.3f,   10185.9f,   9817.5f,   9931.2f,   6760.8f,
    9268.3f,   13152.2f,  12416.5f,  8619.9f,   4130.5f,    89639.6f,  806306.2f, 919390.5f,
    159037.7f, 20820.9f,  15940.4f,  6998.4f,   7473.1f,    14206.9f,  5457.6f,   15667.5f,
    6187.3f,   11681.5f,  11155.8f,  8780.1f,   6067.4f,    8423.6f,   8800.4f,   7473.1f,
    3881.5f,   11995.0f,  5970.4f,   498310.5f, 1045923.7f, 402717.0f, 3771.4f,   6637.4f,
    4639.8f,   15275.7f,  8550.7f,   6538.8f,   8560.5f,    8521.2f,   4737.0f,   9977.0f,
};
static_assert(trail_spec_nom[6] == 927897.5f && trail_spec_nom[156] == 1045923.7f);
static_assert(trail_spec_nom[0] == 10034.6f && trail_spec_nom[167] == 9977.0f);
static_assert(trail_spec_nom[79] == trail_spec_nom[83] && trail_spec_nom[93] == 100000.0f);
static_assert(pm_nom_lt[0] == 575.0 && pm_nom_lt[11] == 2185.0);

XcorRef xcor_reference(const float* ref, unsigned M) {
    long double sr = 0.0L;
    long double srr = 0.0L;
    for (unsigned k = 0; k < M; ++k) {
        sr += ref[k];
        srr += static_cast<long double>(ref[k]) * ref[k];
    }
    XcorRef r;
    r.ref = ref;
    r.M = M;
    r.dr = static_cast<float>(M * srr - sr * sr);
    r.sr = static_cast<double>(sr);
    return r;
}

namespace {

constexpr unsigned kShiftLanes = 8; // shifts summed side by side

// Correlation of one shift from its window sums.
inline float shift_corr(const XcorRef& ref, double sx, double sxx, double sxr) {
    const double m = static_cast<double>(ref.M);
    const double num = m * sxr - ref.sr * sx;
    const double den = std::sqrt(static_cast<double>(ref.dr) * (m * sxx - sx * sx));
    // Equal values have no deviation: the correlation is not a number. Testing the denominator
    // keeps rounding in the cross sum from turning 0/0 into an infinity.
    return den > 0.0 ? static_cast<float>(num / den) : std::numeric_limits<float>::quiet_NaN();
}

// The widest vector unit holds each sum of the eight shifts in one v8d register.
static_assert(kShiftLanes == 8);

// Window sums of kShiftLanes consecutive shifts, each summed in ascending k as a shift-by-shift
// loop forms them; the shifts are the lanes of a vector.
TOLVANE_VECTOR_CLONES void lane_sums(const float* ref, const float* x, unsigned M, double* sx,
                                     double* sxx, double* sxr) {
    v8d a = {}, b = {}, c = {};
    for (unsigned k = 0; k < M; ++k) {
        const double rk = ref[k];
        v8f xf;
        std::memcpy(&xf, x + k, sizeof xf);
        const v8d v = __builtin_convertvector(xf, v8d);
        a += v;
        b += v * v;
        c += v * rk;
    }
    std::memcpy(sx, &a, sizeof a);
    std::memcpy(sxx, &b, sizeof b);
    std::memcpy(sxr, &c, sizeof c);
}

} // namespace

void xcor_shifts(const XcorRef& ref, const float* x, unsigned n, float* r) {
    unsigned j = 0;
    for (; j + kShiftLanes <= n; j += kShiftLanes) {
        double sx[kShiftLanes], sxx[kShiftLanes], sxr[kShiftLanes];
        lane_sums(ref.ref, x + j, ref.M, sx, sxx, sxr);
        for (unsigned t = 0; t < kShiftLanes; ++t)
            r[j + t] = shift_corr(ref, sx[t], sxx[t], sxr[t]);
    }
    for (; j < n; ++j) {
        const float* xs = x + j;
        double sx = 0.0;
        double sxx = 0.0;
        double sxr = 0.0;
        for (unsigned k = 0; k < ref.M; ++k) {
            const double v = xs[k];
            sx += v;
            sxx += v * v;
            sxr += v * static_cast<double>(ref.ref[k]);
        }
        r[j] = shift_corr(ref, sx, sxx, sxr);
    }
}

float best_shift_correlation(const XcorRef& ref, const float* x, unsigned nshift, int* best) {
    float rmax = 0.0f;
    int jmax = 0;
    float r[kShiftLanes];
    for (unsigned j0 = 0; j0 < nshift; j0 += kShiftLanes) {
        const unsigned cnt = std::min(kShiftLanes, nshift - j0);
        xcor_shifts(ref, x + j0, cnt, r);
        for (unsigned t = 0; t < cnt; ++t) {
            // The first shift seeds the maximum; later shifts replace it only when strictly
            // greater.
            if (j0 + t == 0 || r[t] > rmax) {
                rmax = r[t];
                jmax = static_cast<int>(j0 + t);
            }
        }
    }
    if (best) *best = jmax;
    return rmax;
}

float best_shift_correlation(const float* ref, const float* x, unsigned M, unsigned nshift,
                             int* best) {
    return best_shift_correlation(xcor_reference(ref, M), x, nshift, best);
}

namespace {

// One entry of a magnitude row of n bins; bins outside the row read as 0.
inline float row_at(const float* row, int n, int p) {
    return (p >= 0 && p < n) ? row[p] : 0.0f;
}

// Peak search shared by both spectrum lengths: `half` is the half-width of the search window,
// `slope` the number of strictly rising/falling bins on each side of a peak, `bg` the first and
// `bg + 2` the last background bin on each side of it.
int find_peaks(const float* mag, int n, const int* expect, int half, int slope, int bg, float delta,
               float* pk_freq, float* pk_qual, int32_t* pk_tone, int32_t* pk_mask) {
    int count = 0;
    int32_t mask = 0;
    for (int t = 0; t < kNumTones; ++t) {
        const int e = expect[t];
        float vmax = row_at(mag, n, e - half);
        int b = e - half;
        bool found = false;
        for (int p = e - half; p <= e + half; ++p) {
            const float c = row_at(mag, n, p);
            bool peak = true;
            for (int s = 1; s <= slope && peak; ++s) {
                peak = row_at(mag, n, p - s) < row_at(mag, n, p - s + 1) &&
                       row_at(mag, n, p + s - 1) > row_at(mag, n, p + s);
            }
            if (!peak) continue;
            found = true;
            if (c > vmax) {
                vmax = c;
                b = p;
            }
        }
        if (!found) continue;
        mask |= static_cast<int32_t>(1) << t;

        // Magnitude-weighted centre of the three bins around the peak.
        double sw = 0.0;
        double s = 0.0;
        for (int l = -1; l <= 1; ++l) {
            const double v = row_at(mag, n, b + l);
            sw += v * static_cast<double>(b + l) * static_cast<double>(delta);
            s += v;
        }
        // Peak over the mean of six background bins, three on each side.
        double bgsum = 0.0;
        for (int l = bg; l <= bg + 2; ++l) {
            bgsum += row_at(mag, n, b - l);
            bgsum += row_at(mag, n, b + l);
        }
        if (bgsum <= 0.001) bgsum = 0.001;
        pk_tone[count] = t;
        pk_freq[count] = static_cast<float>(sw / s);
        pk_qual[count] = static_cast<float>(6.0 * row_at(mag, n, b) / bgsum);
        ++count;
    }
    *pk_mask = mask;
    return count;
}

} // namespace

int find_tone_peaks(const float* mag, const int* exidx, double delta, float* pk_freq,
                    float* pk_qual, int32_t* pk_tone, int32_t* pk_mask) {
    return find_peaks(mag, kFftN, exidx, 6, 2, 7, static_cast<float>(delta), pk_freq, pk_qual,
                      pk_tone, pk_mask);
}

int find_tone_peaks_coarse(const float* mag, const int* exidxW, double delta, float* pk_freq,
                           float* pk_qual, int32_t* pk_tone, int32_t* pk_mask) {
    return find_peaks(mag, kFftNW, exidxW, 2, 1, 1, static_cast<float>(delta), pk_freq, pk_qual,
                      pk_tone, pk_mask);
}

int match_peaks_to_tones(const float* pk_freq, const int32_t* pk_tone, int n, int32_t* out,
                         double tol) {
    if (n <= 0) return -1;
    if (n > kNumTones) n = kNumTones;
    int votes[kNumTones] = {};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (i == j) continue;
            const double dm = static_cast<double>(pk_freq[i]) - static_cast<double>(pk_freq[j]);
            const float dn = static_cast<float>(pm_nom_lt[pk_tone[i]] - pm_nom_lt[pk_tone[j]]);
            if (std::fabs(dm / static_cast<double>(dn) - 1.0) < tol) ++votes[i];
        }
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (votes[i] >= n - 3) out[kept++] = pk_tone[i];
    }
    return kept > 4 ? kept : -1;
}

int fit_scale_offset(const float* pk_freq, const int32_t* tones, int n, float* scale,
                     float* offset) {
    long double sx = 0.0L;
    long double sy = 0.0L;
    long double sxx = 0.0L;
    long double sxy = 0.0L;
    for (int i = 0; i < n; ++i) {
        const long double x = static_cast<float>(pm_nom_lt[tones[i]]);
        const long double y = pk_freq[i];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const long double ln = n;
    const long double s = (ln * sxy - sx * sy) / (ln * sxx - sx * sx);
    *scale = static_cast<float>(s);
    *offset = static_cast<float>(sy / ln - s * sx / ln);
    return 0;
}

} // namespace tolvane
