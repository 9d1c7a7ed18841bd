// Leader and trailer search: finds the two tone bursts, fits frequency scale and offset at each,
// and derives drift, block length, the number of framing sequences and the sub-carrier
// frequencies.
#include "acquisition/lead_trail.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "acquisition/lead_trail_internal.h"
#include "acquisition/tone_fit.h"
#include "report/status.h"
#include "spectral/spectra.h"

namespace tolvane {
namespace {

constexpr unsigned kRefLen = 168;     // bins of the reference burst spectrum
constexpr unsigned kLeadShifts = 37;  // coarse leader correlation shifts
constexpr unsigned kTrailShifts = 47; // trailer correlation shifts
constexpr int kLeadFirstBin = 27;     // shift 20 aligns reference element 0 with bin 47
constexpr int kLeadZeroShift = 20;
constexpr int kTrailFirstBin = 23; // shift 24 keeps the leader's offset
constexpr int kTrailZeroShift = 24;
constexpr int kFineBack = 1536;           // fine window starts this far before the coarse one
constexpr double kDetect = 0.6;           // burst correlation threshold
constexpr double kLeadTol = 0.02;         // spacing tolerance on the 4096-point spectrum
constexpr double kTrailTol = 0.08;        // spacing tolerance on the 1024-point spectrum
constexpr double kBlockSamples = 27900.0; // samples per block at nominal scale
constexpr int32_t kFrameSlack = 1647;     // leader-to-trailer distance beyond the framing train
constexpr double kTwoPi = 6.283185307179586;

// The longest transmission. The largest file (65535 bytes, an 80-byte name, start of header,
// name length, two length bytes and start of data) takes 714 blocks in mode 3, the mode with the
// fewest data symbols per block; our transmitter pads a short file to at most 1000 blocks. A
// transmission of nb blocks has its trailer 8286 + 27900 * nb samples after its leader at scale
// 1, and up to 1/0.99 times that at the lowest frequency scale a leader fit gives. One block more
// covers the position error of the two fits.
constexpr int32_t kLongestFileBlocks = (5 + 80 + 65535 + 91) / 92;
constexpr int32_t kMostPaddedBlocks = 1000;
constexpr int32_t kMaxBlocks =
    kLongestFileBlocks > kMostPaddedBlocks ? kLongestFileBlocks : kMostPaddedBlocks;
constexpr int32_t kLeadToTrailFixed = 8286;
constexpr double kMinScale = 0.99;
constexpr int64_t kMaxLeadToTrail =
    static_cast<int64_t>((kLeadToTrailFixed + kBlockSamples * (kMaxBlocks + 1)) / kMinScale + 1.0);
static_assert(kLongestFileBlocks == 714 && kMaxBlocks == 1000);
static_assert(kMaxLeadToTrail == 28218370);

static_assert(kLeadFirstBin + kLeadZeroShift == 47 && kTrailFirstBin + kTrailZeroShift == 47);
static_assert(kFrameSlack + 3 * 27900 == 85347);

// Correlation input of kRefLen + nshift - 1 bins from `first` of a spectrum row of n bins. Bins
// outside the row read as 0: the window is then copied, zero-extended, into `scratch`.
const float* row_window(const float* row, int n, int first, unsigned nshift, float* scratch) {
    const int len = static_cast<int>(kRefLen + nshift - 1);
    if (first >= 0 && first + len <= n) return row + first;
    for (int i = 0; i < len; ++i) {
        const int p = first + i;
        scratch[i] = (p >= 0 && p < n) ? row[p] : 0.0f;
    }
    return scratch;
}

// Burst quality: mean peak quality times the number of kept tones.
float burst_quality(const float* pk_qual, int npk, int m) {
    long double s = 0.0L;
    for (int i = 0; i < npk; ++i) s += pk_qual[i];
    return static_cast<float>(s * m / npk);
}

// Keeps the frequencies of the kept tones, in list order, at the front of pk_freq.
void compact_kept(lt_fit& r, int npk, const int32_t* kept, int m) {
    int j = 0;
    for (int i = 0; i < npk && j < m; ++i) {
        if (r.pk_tone[i] == kept[j]) {
            r.pk_freq[j] = r.pk_freq[i];
            ++j;
        }
    }
}

void fit_and_store(lt_fit& r, const int32_t* kept, int m, float q, int32_t pos) {
    fit_scale_offset(r.pk_freq, kept, m, &r.fscale, &r.foffset);
    r.samp_idx = pos;
    r.mode = 0;
    r.r53 = q;
    r.nmatch = m;
    for (int i = 0; i < kNumTones; ++i) r.match_tone[i] = i < m ? kept[i] : 0;
}

} // namespace

bool burst_detected(float xc_val) {
    return static_cast<double>(xc_val) > kDetect;
}

void lt_update(lt_fit& r, const int32_t* kept, int m, float q, int32_t pos, uint8_t done_bit,
               uint8_t& lt_found) {
    switch (r.lt_state) {
    case 0:
        fit_and_store(r, kept, m, q, pos);
        r.lt_state = 1;
        break;
    case 1:
        if (q > r.r53) {
            fit_and_store(r, kept, m, q, pos);
        } else {
            r.lt_state = 2;
        }
        break;
    case 2:
        if (q > r.r53) {
            fit_and_store(r, kept, m, q, pos);
        } else {
            lt_found |= done_bit;
            r.lt_state = 3;
        }
        break;
    default:
        break;
    }
}

void lt_burst_lost(lt_fit& r, uint8_t done_bit, uint8_t& lt_found) {
    if (r.lt_state == 1 || r.lt_state == 2) {
        lt_found |= done_bit;
        r.lt_state = 3;
    }
}

namespace {

// The rest of a scan step after the peak search found npk tones: spacing test, burst quality,
// compaction of the kept frequencies and the state machine (a fit at `pos` when it improves).
void match_and_update(lt_fit& r, int npk, double tol, int32_t pos, uint8_t done_bit,
                      uint8_t& found) {
    r.npk = npk;
    if (npk <= 4) return;
    int32_t kept[kNumTones];
    const int m = match_peaks_to_tones(r.pk_freq, r.pk_tone, npk, kept, tol);
    const float q = burst_quality(r.pk_qual, npk, m);
    if (m <= 4) return;
    compact_kept(r, npk, kept, m);
    lt_update(r, kept, m, q, pos, done_bit, found);
}

void print_table(Reporter& rep, const char* which, const lt_fit& r) {
    rep.print("\nSample index  ---------- %s --------------------\n", which);
    rep.print("              r53 val    offset (Hz)     freq. scale   mode index\n");
    rep.print("%8ld     %7.4f     %7.2f           %9.6f      %2d\n", static_cast<long>(r.samp_idx),
              static_cast<double>(r.r53), static_cast<double>(r.foffset),
              static_cast<double>(r.fscale), static_cast<int>(r.mode));
}

// What one scan reads and keeps between its steps: the spectrum buffers and magnitude rows.
struct ScanWork {
    SpectrumWork spectrum;
    float mag[3][kFftN];
};

// Forward scan for the leader. Returns 0 or StatusCode 4.
int scan_leader(const Recording& rec, const SpectralTables& t, ScanWork& w, Acquisition& a) {
    lt_fit& lr = a.leader;
    lt_fit& coarse = a.coarse;
    lr.lt_state = 0;
    lr.mode = -1;
    a.lt_found = 0;
    int32_t sidx = 0;
    int exidx[kNumTones];
    const float dw = static_cast<float>(t.f_stepdW);
    const float df = static_cast<float>(t.f_stepd);
    const int64_t lim = leader_scan_limit(rec.nsamp());
    float* row = w.mag[2];
    while (sidx < lim && a.lt_found == 0) {
        if (coarse_spectrum(rec, t, w.spectrum, sidx, t.win_flg) < 0) return kStatusSeek;
        linear_magnitudes(w.spectrum.outr.data(), w.spectrum.outi.data(), row, kFftNW);
        coarse.xc_val = best_shift_correlation(trail_spec_nom, row + kLeadFirstBin, kRefLen,
                                               kLeadShifts, &coarse.xc_shift);
        if (!burst_detected(coarse.xc_val)) {
            lt_burst_lost(lr, 1, a.lt_found);
        } else {
            const double base = static_cast<double>(coarse.xc_shift - kLeadZeroShift) * dw;
            for (int k = 0; k < kNumTones; ++k) {
                exidx[k] = static_cast<int>(std::floor((base + pm_nom_lt[k]) / df + 0.5));
            }
            if (fine_spectrum(rec, t, w.spectrum, sidx - kFineBack, t.win_flg) < 0)
                return kStatusSeek;
            linear_magnitudes(w.spectrum.outr.data(), w.spectrum.outi.data(), w.mag[0], kFftN);
            const int npk = find_tone_peaks(w.mag[0], exidx, t.f_stepd, lr.pk_freq, lr.pk_qual,
                                            lr.pk_tone, &lr.pk_mask);
            match_and_update(lr, npk, kLeadTol, sidx >= kFineBack ? sidx - kFineBack : 0, 1,
                             a.lt_found);
        }
        sidx += sstepW;
    }
    return 0;
}

// Backward scan for the trailer, from the end of the recording down to its middle. Returns 0 or
// StatusCode 4.
int scan_trailer(const Recording& rec, const SpectralTables& t, ScanWork& w, Acquisition& a) {
    lt_fit& tr = a.trailer;
    tr.lt_state = 0;
    tr.mode = -1;
    const int64_t nsamp = rec.nsamp();
    int32_t sidx = static_cast<int32_t>(nsamp - kFftNW);
    int exidxW[kNumTones];
    const float dw = static_cast<float>(t.f_stepdW);
    const int off = static_cast<int>(a.leader.foffset / t.f_stepdW);
    const int64_t half = nsamp / 2;
    float scratch[kRefLen + kTrailShifts];
    float* row = w.mag[1];
    while (sidx > half && a.lt_found == 1) {
        if (coarse_spectrum(rec, t, w.spectrum, sidx, t.win_flg) < 0) return kStatusSeek;
        linear_magnitudes(w.spectrum.outr.data(), w.spectrum.outi.data(), row, kFftNW);
        const float* x = row_window(row, kFftNW, kTrailFirstBin + off, kTrailShifts, scratch);
        tr.xc_val = best_shift_correlation(trail_spec_nom, x, kRefLen, kTrailShifts, &tr.xc_shift);
        if (!burst_detected(tr.xc_val)) {
            lt_burst_lost(tr, 2, a.lt_found);
        } else {
            for (int k = 0; k < kNumTones; ++k) {
                exidxW[k] =
                    static_cast<int>(std::floor((pm_nom_lt[k] + a.leader.foffset) / dw + 0.5)) +
                    tr.xc_shift - kTrailZeroShift;
            }
            const int npk = find_tone_peaks_coarse(row, exidxW, t.f_stepdW, tr.pk_freq, tr.pk_qual,
                                                   tr.pk_tone, &tr.pk_mask);
            match_and_update(tr, npk, kTrailTol, sidx, 2, a.lt_found);
        }
        sidx -= sstepW;
    }
    return 0;
}

} // namespace

int32_t framing_count(int32_t d, float scale) {
    const double q =
        static_cast<double>(d - kFrameSlack) / (kBlockSamples / static_cast<double>(scale));
    return static_cast<int32_t>(std::ceil(q));
}

namespace {
// A transmission's first framing sequence lies 6331 samples after its leader's first sample (at
// scale 1), and the data of block b end 27855 samples after framing sequence b, plus the last
// sub-carrier's 79 samples of stagger. The leader fit lies up to 750 samples (a scan step) after
// the leader's first sample: a block is counted when the recording holds it wherever the leader
// began in that range (when the fit came early, the last block may then lack a few symbols,
// which its code corrects as errors or which leave it bad).
constexpr double kFirstFraming = 6331.0;
constexpr double kBlockDataEnd = 27855.0 + 79.0;
constexpr double kFitLate = 750.0;
} // namespace

int32_t blocks_held_after_leader(int64_t nsamp, const lt_fit& leader) {
    const double scale = static_cast<double>(leader.fscale);
    const double room = static_cast<double>(nsamp - leader.samp_idx) * scale + kFitLate -
                        kFirstFraming - kBlockDataEnd;
    if (!(room >= 0.0)) return 0;
    const double nb = std::floor(room / kBlockSamples) + 1.0;
    return nb >= kMaxBlocks ? kMaxBlocks : static_cast<int32_t>(nb);
}

void lay_from_leader(Acquisition& a, int32_t nblock) {
    const double scale = static_cast<double>(a.leader.fscale);
    a.trailer = lt_fit{};
    a.trailer.mode = -1;
    a.trailer.fscale = a.leader.fscale;
    a.trailer.foffset = a.leader.foffset;
    a.trailer.samp_idx =
        a.leader.samp_idx +
        static_cast<int32_t>(std::lround((kLeadToTrailFixed + kBlockSamples * nblock) / scale));
    a.lt_found = 3;
    a.D = a.trailer.samp_idx - a.leader.samp_idx;
    a.nframe = nblock + 1;
    a.nblock = nblock;
    a.drift_rate = 0.0;
    a.ph_acc = 0.0;
    a.ph_acc_half = 0.0;
}

int64_t max_lead_to_trail() {
    return kMaxLeadToTrail;
}

int64_t leader_scan_limit(int64_t n) {
    return n <= 100000 ? (9 * n) / 10 : n / 2;
}

void clamp_leader_fit(lt_fit& fit) {
    if (fit.fscale > 1.01f) fit.fscale = 1.01f;
    if (fit.fscale < 0.99f) fit.fscale = 0.99f;
    if (fit.foffset > 400.0f) fit.foffset = 400.0f;
    if (fit.foffset < -400.0f) fit.foffset = -400.0f;
}

SubcarrierPlan plan_subcarriers(float scale, float offset) {
    SubcarrierPlan p;
    for (int k = 0; k < kNumSub; ++k) {
        p.fc[k] = pm_nom_ctr[k] * static_cast<double>(scale) + static_cast<double>(offset);
    }
    p.cpb = static_cast<float>(kBlockSamples / static_cast<double>(scale));
    return p;
}

void print_block_length(Reporter& rep, float cpb) {
    rep.print("\tclock periods per block is: %10.3f\n", static_cast<double>(cpb));
}

int acquire_leader_trailer(const Recording& rec, const SpectralTables& tables, Reporter& rep,
                           Acquisition& a) {
    a = Acquisition{};
    const auto work = std::make_unique<ScanWork>();
    int rc = scan_leader(rec, tables, *work, a);
    if (rc != 0) return rc;
    clamp_leader_fit(a.leader);
    print_table(rep, "leader", a.leader);
    if (a.lt_found == 0) return kStatusNoLeader;

    rc = scan_trailer(rec, tables, *work, a);
    if (rc != 0) return rc;
    print_table(rep, "trailer", a.trailer);
    if (a.lt_found != 3) return kStatusNoTrailer;

    // The number of framing sequences comes first: with fewer than two there is no block to
    // decode, and the distance D may be zero or negative when the two scans met.
    a.D = a.trailer.samp_idx - a.leader.samp_idx;
    if (a.D > max_lead_to_trail()) {
        // Not one transmission: refused before the demodulator sizes its tracks for it.
        rep.print("\tleader and trailer are %ld samples apart; a transmission spans at most %ld\n",
                  static_cast<long>(a.D), static_cast<long>(max_lead_to_trail()));
        return kStatusTooFarApart;
    }
    a.nframe = framing_count(a.D, a.leader.fscale);
    if (a.nframe < 2) return kStatusNoBlock;
    a.nblock = a.nframe - 1;
    const double T = rec.t_period();
    a.drift_rate = (static_cast<double>(a.trailer.foffset) - a.leader.foffset) /
                   (static_cast<double>(a.D) * T);
    a.ph_acc = kTwoPi * a.drift_rate * T * T;
    a.ph_acc_half = a.ph_acc / 2.0;
    return 0;
}

namespace {

// The burst's fit from the tones the peak search found: spacing test, quality and the fit.
bool fit_burst(lt_fit& r, int npk, double tol, int32_t pos) {
    r.npk = npk;
    if (npk <= 4) return false;
    int32_t kept[kNumTones];
    const int m = match_peaks_to_tones(r.pk_freq, r.pk_tone, npk, kept, tol);
    const float q = burst_quality(r.pk_qual, npk, m);
    if (m <= 4) return false;
    compact_kept(r, npk, kept, m);
    fit_and_store(r, kept, m, q, pos);
    return true;
}

} // namespace

bool burst_correlation_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w,
                          int32_t sidx, float* row, float& xc_val, int32_t& xc_shift) {
    if (coarse_spectrum(rec, t, w, sidx, t.win_flg) < 0) return false;
    linear_magnitudes(w.outr.data(), w.outi.data(), row, kFftNW);
    int shift = 0;
    xc_val =
        best_shift_correlation(trail_spec_nom, row + kLeadFirstBin, kRefLen, kLeadShifts, &shift);
    xc_shift = shift;
    return burst_detected(xc_val);
}

bool leader_test_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int32_t sidx,
                    lt_fit& fit) {
    fit = lt_fit{};
    fit.mode = -1;
    float row[kFftN];
    if (!burst_correlation_at(rec, t, w, sidx, row, fit.xc_val, fit.xc_shift)) return false;
    const double base =
        static_cast<double>(fit.xc_shift - kLeadZeroShift) * static_cast<float>(t.f_stepdW);
    int exidx[kNumTones];
    for (int k = 0; k < kNumTones; ++k)
        exidx[k] = static_cast<int>(
            std::floor((base + pm_nom_lt[k]) / static_cast<float>(t.f_stepd) + 0.5));
    if (fine_spectrum(rec, t, w, sidx - kFineBack, t.win_flg) < 0) return false;
    linear_magnitudes(w.outr.data(), w.outi.data(), row, kFftN);
    const int npk =
        find_tone_peaks(row, exidx, t.f_stepd, fit.pk_freq, fit.pk_qual, fit.pk_tone, &fit.pk_mask);
    return fit_burst(fit, npk, kLeadTol, sidx >= kFineBack ? sidx - kFineBack : 0);
}

bool trailer_test_at(const Recording& rec, const SpectralTables& t, SpectrumWork& w, int32_t sidx,
                     float leader_offset, lt_fit& fit) {
    fit = lt_fit{};
    fit.mode = -1;
    if (coarse_spectrum(rec, t, w, sidx, t.win_flg) < 0) return false;
    float row[kFftNW];
    float scratch[kRefLen + kTrailShifts];
    linear_magnitudes(w.outr.data(), w.outi.data(), row, kFftNW);
    const int off = static_cast<int>(leader_offset / t.f_stepdW);
    const float* x = row_window(row, kFftNW, kTrailFirstBin + off, kTrailShifts, scratch);
    fit.xc_val = best_shift_correlation(trail_spec_nom, x, kRefLen, kTrailShifts, &fit.xc_shift);
    if (!burst_detected(fit.xc_val)) return false;
    const float dw = static_cast<float>(t.f_stepdW);
    int exidxW[kNumTones];
    for (int k = 0; k < kNumTones; ++k)
        exidxW[k] = static_cast<int>(std::floor((pm_nom_lt[k] + leader_offset) / dw + 0.5)) +
                    fit.xc_shift - kTrailZeroShift;
    const int npk = find_tone_peaks_coarse(row, exidxW, t.f_stepdW, fit.pk_freq, fit.pk_qual,
                                           fit.pk_tone, &fit.pk_mask);
    return fit_burst(fit, npk, kTrailTol, sidx);
}

} // namespace tolvane
