// Sub-carrier demodulation: each sub-carrier is mixed down with a drifting local oscillator,
// decimated by 40, interpolated back to the input rate, and turned into unwrapped phase and
// amplitude. Both go through a scratch file per kind and come back as the tracks dif7n, dmamp.
//
// The scratch files are created exclusively (never through a symbolic link), readable only by
// the user, under unique names, and unlinked at once: they are read back through their open
// descriptors, so nothing is left behind however the run ends.
#include "demod/demod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "demod/dcom-tf.h"
#include "driver/status.h"

namespace tolvane {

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
        const double fn = (x * invpio2 + round_magic) - round_magic;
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
        // Quadrant q = fn mod 4 (fn is a small whole number; the rounding gives floor(fn/4)):
        // sin = s, c, -s, -c and cos = c, -s, -c, s.
        const double q = fn - 4.0 * (((fn - 1.5) * 0.25 + round_magic) - round_magic);
        const bool odd = q == 1.0 || q == 3.0;
        const double sa = odd ? cv : sv;
        const double ca = odd ? sv : cv;
        sn[j] = q >= 2.0 ? -sa : sa;
        c[j] = (q == 1.0 || q == 2.0) ? -ca : ca;
    }
}

} // namespace

void osc_sincos(const double* th, double* c, double* sn, int n) {
    sincos_kernel(th, c, sn, n);
}

void mix_chunk(const int16_t* s, demod_osc& o, float* c, float* sn) {
    // The phase recurrence is serial; the sines and cosines of the whole chunk then follow in
    // one vectorisable pass over one phase more than needed (an even count needs no scalar
    // tail).
    constexpr int kPadded = kChunkIn + 1;
    double th_buf[kPadded], cs[kPadded], ss[kPadded];
    double th = o.theta;
    double st = o.step;
    const double a = o.a;
    for (int j = 0; j < kChunkIn; ++j) {
        th_buf[j] = th;
        st += a;
        th += st;
        if (th > kTwoPi)
            th -= kTwoPi;
        else if (th < -kTwoPi)
            th += kTwoPi;
    }
    th_buf[kChunkIn] = th;
    o.theta = th;
    o.step = st;
    sincos_kernel(th_buf, cs, ss, kPadded);
    for (int j = 0; j < kChunkIn; ++j) {
        const double v = s[j];
        c[j] = static_cast<float>(v * cs[j]);
        sn[j] = static_cast<float>(v * ss[j]);
    }
}

int chunk_write_count(int64_t nread) {
    if (nread > kChunkTail) return kChunkOut;
    if (nread >= kChunkLeadIn) return static_cast<int>(nread - kChunkLeadIn);
    return 0;
}

int demod_chunk(const int16_t* samsi, demod_osc& o, demod_unwrap& uw, demod_work& wk, float* phase,
                float* amp) {
    mix_chunk(samsi, o, wk.Lo1c, wk.Lo1s);
    // Each decimator starts h samples into its input so that the whole chunk is used;
    // Lo2cs2[v] is centred on chunk sample 333 + 40 v.
    ds1t(wk.Lo1c + 8, wk.Lo1cf, 539);
    ds2t(wk.Lo1cf + 9, wk.Lo2cs1, 131);
    ds3t(wk.Lo2cs1 + 14, wk.Lo2cs2, 52);
    ds1t(wk.Lo1s + 8, wk.Lo1sf, 539);
    ds2t(wk.Lo1sf + 9, wk.Lo2ss1, 131);
    ds3t(wk.Lo2ss1 + 14, wk.Lo2ss2, 52);
    // Back to the input rate: Ssbc[q] belongs to chunk sample 893 + q.
    if (I40xxPI(wk.Lo2cs2 + 14, wk.Ssbc, 23) != 0) return -1;
    if (I40xxPI(wk.Lo2ss2 + 14, wk.Ssbs, 23) != 0) return -1;

    // The mixer multiplies by cos and sin (not -sin), so the received phase relative to the
    // oscillator is the negated angle of the baseband pair.
    if (!uw.started) {
        uw.prev = -std::atan2(static_cast<double>(wk.Ssbs[0]), static_cast<double>(wk.Ssbc[0]));
        uw.started = true;
    }
    constexpr double kPi = kTwoPi / 2.0;
    double offset = uw.offset;
    double prev = uw.prev;
    for (int q = 0; q < kChunkOut; ++q) {
        const double p =
            -std::atan2(static_cast<double>(wk.Ssbs[q]), static_cast<double>(wk.Ssbc[q]));
        const double delta = p + offset - prev;
        if (delta < -kPi)
            offset += kTwoPi;
        else if (delta > kPi)
            offset -= kTwoPi;
        prev = p + offset;
        phase[q] = static_cast<float>(prev);
    }
    uw.offset = offset;
    uw.prev = prev;
    for (int q = 0; q < kChunkOut; ++q) {
        const double c = wk.Ssbc[q];
        const double s = wk.Ssbs[q];
        amp[q] = static_cast<float>(std::sqrt(c * c + s * s));
    }
    return 0;
}

namespace {

// Outcome of reading one chunk's samples.
constexpr int64_t kReadSeekFailed = -1;

// Runs the chunk loop of one sub-carrier. `read` fills 2707 samples starting at a sample index
// and returns how many came from the recording (the rest must be 1), or kReadSeekFailed.
// `write` takes the first `count` phase and amplitude values of a chunk and returns 0 or a
// status. Returns 0 or a status.
template <class Read, class Write>
int run_subcarrier(int64_t L, demod_osc o, Read&& read, Write&& write) {
    demod_work wk;
    demod_unwrap uw;
    int16_t samsi[kChunkIn];
    float phase[kChunkOut];
    float amp[kChunkOut];
    const int64_t first_out = L + kFirstOutOffset;
    for (int64_t g = 0;; ++g) {
        const int64_t sidx_g = first_out + kChunkOut * g;
        const int64_t nread = read(sidx_g - kChunkLeadIn, samsi);
        if (nread == kReadSeekFailed) return kStatusSeek;
        const int count = chunk_write_count(nread);
        // A chunk that writes nothing ends the sub-carrier; its output would be discarded.
        if (count == 0) break;
        if (demod_chunk(samsi, o, uw, wk, phase, amp) != 0) return kStatusFilterMemory;
        const int rc = write(phase, amp, count);
        if (rc != 0) return rc;
        if (count < kChunkOut) break;
        osc_restart(o, kChunkOut * (g + 1));
    }
    return 0;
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

// Scratch files are stored little-endian.
inline void to_little_endian(float* v, size_t n) {
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, &v[i], 4);
            u = ((u & 0xffu) << 24) | ((u & 0xff00u) << 8) | ((u >> 8) & 0xff00u) | (u >> 24);
            std::memcpy(&v[i], &u, 4);
        }
    } else {
        (void)v;
        (void)n;
    }
}

// A scratch file: created in the output directory under a unique name, unlinked at once, kept
// open for writing and reading back, and closed on destruction.
struct Scratch {
    std::FILE* f = nullptr;
    std::string name;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { close(); }
    void close() {
        if (f) std::fclose(f);
        f = nullptr;
        name.clear();
    }
};

// Opens a new file `base` + "." + six letters or digits in `dir`, exclusively (never through a
// symbolic link) and readable only by the user. Returns the descriptor, or -1.
int create_unique(const OutputDir& dir, const std::string& base, std::string& name) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> letter(0, static_cast<int>(sizeof kLetters) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = base + ".";
        for (int i = 0; i < 6; ++i) name.push_back(kLetters[letter(pick)]);
        const int fd =
            dir.open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Creates a fresh scratch file whose name begins with `base` in `dir`, unlinks it at once and
// keeps it open for writing and reading back. The signals that end a run are held back between
// creation and unlinking, so no name can be left behind. Prints "Could not open file ..." and
// returns false on failure.
bool create_scratch(Scratch& s, const OutputDir& dir, const char* base, Reporter& rep) {
    s.close();
    const std::string tmpl = std::string(base) + ".XXXXXX";
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::string name;
    const int fd = create_unique(dir, base, name);
    const bool made = fd >= 0;
    if (made) dir.unlink(name);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!made) {
        rep.message_f("Could not open file %s\n", tmpl.c_str());
        return false;
    }
    s.f = ::fdopen(fd, "w+b");
    if (!s.f) {
        ::close(fd);
        rep.message_f("Could not open file %s\n", name.c_str());
        return false;
    }
    s.name = name;
    return true;
}

int write_values(Scratch& s, float* v, int count) {
    to_little_endian(v, static_cast<size_t>(count));
    const size_t n = static_cast<size_t>(count);
    return std::fwrite(v, sizeof(float), n, s.f) == n ? 0 : kStatusShortScratchWrite;
}

// Rewinds a written scratch file for reading; prints the open message on failure.
bool rewind_scratch(Scratch& s, Reporter& rep) {
    if (std::fseek(s.f, 0, SEEK_SET) == 0) return true;
    rep.message_f("Could not open file %s\n", s.name.c_str());
    return false;
}

bool read_values(Scratch& s, float* v, int64_t n) {
    const size_t want = static_cast<size_t>(n);
    if (std::fread(v, sizeof(float), want, s.f) != want) return false;
    if constexpr (std::endian::native == std::endian::big) to_little_endian(v, want);
    return true;
}

// Demodulates sub-carrier k of the recording into both scratch files.
int demod_to_scratch(const Recording& rec, const DemodPlan& plan, int k, Scratch* scratch,
                     const OutputDir& dir, Reporter& rep) {
    if (!create_scratch(scratch[0], dir, kScratchName, rep)) return kStatusOpenOutput;
    if (!create_scratch(scratch[1], dir, kScratchName2, rep)) return kStatusOpenOutput;
    const int64_t L = plan.L;
    const demod_osc o = osc_start(plan.fc[k], plan.t_period, plan.drift_rate, plan.ph_acc);
    int rc = run_subcarrier(
        L, o, [&rec](int64_t start, int16_t* s) { return read_recording_chunk(rec, start, s); },
        [scratch](float* ph, float* am, int count) {
            int r = write_values(scratch[0], ph, count);
            if (r == 0) r = write_values(scratch[1], am, count);
            return r;
        });
    if (rc != 0) return rc;
    if (std::fflush(scratch[0].f) != 0 || std::fflush(scratch[1].f) != 0)
        return kStatusShortScratchWrite;
    return 0;
}

int demodulate_pass(const Recording& rec, const DemodPlan& plan, const OutputDir& dir,
                    Reporter& rep, Tracks& out) {
    std::vector<float> phi;
    std::vector<float> amp;
    Scratch scratch[2];
    for (int k = 0; k < kNumSub; ++k) {
        int rc = demod_to_scratch(rec, plan, k, scratch, dir, rep);
        if (rc != 0) return rc;
        if (k == 0) {
            struct stat st {};
            if (::fstat(::fileno(scratch[0].f), &st) != 0) return kStatusStat;
            out.ntrack = static_cast<int64_t>(st.st_size) / 4;
            const int64_t ndif = out.ntrack - 117;
            const int64_t namp = out.ntrack - 111;
            for (int j = 0; j < kNumSub; ++j) {
                // Obtained on the first pass; a later pass over the same recording reuses them.
                Track& d = out.dif7n[j];
                Track& a = out.dmamp[j];
                if (d.store.empty() || d.valid != std::max<int64_t>(ndif, 0)) d.reset(ndif);
                if (a.store.empty() || a.valid != std::max<int64_t>(namp, 0)) a.reset(namp);
            }
            phi.resize(static_cast<size_t>(out.ntrack));
            amp.resize(static_cast<size_t>(out.ntrack));
        }
        if (!rewind_scratch(scratch[0], rep) || !rewind_scratch(scratch[1], rep))
            return kStatusOpenInput;
        if (!read_values(scratch[0], phi.data(), out.ntrack) ||
            !read_values(scratch[1], amp.data(), out.ntrack))
            return kStatusScratchRead;
        scratch[1].close();
        scratch[0].close();
        derive_tracks(phi.data(), amp.data(), out.ntrack, out.dif7n[k].data(), out.dmamp[k].data());
    }
    return 0;
}

} // namespace

int demodulate(const Recording& rec, const DemodPlan& plan, const OutputDir& dir, Reporter& rep,
               Tracks& out) {
    try {
        return demodulate_pass(rec, plan, dir, rep, out);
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
    return run_subcarrier(
        L, osc_start(fc, T, r, a),
        [x, n](int64_t start, int16_t* s) { return read_mem(x, n, start, s); },
        [&](float* ph, float* am, int count) {
            std::copy(ph, ph + count, phase.begin() + static_cast<ptrdiff_t>(pos));
            std::copy(am, am + count, amp.begin() + static_cast<ptrdiff_t>(pos));
            pos += static_cast<size_t>(count);
            return 0;
        });
}

namespace {

// Phase advance over the window, in level units.
inline float phase_advance(float later, float earlier) {
    return static_cast<float>((static_cast<double>(later) - static_cast<double>(earlier)) /
                              kLevelUnit);
}

// e[t] = phase_advance(later[t], earlier[t]); inlined so that a constant n vectorises.
[[gnu::always_inline]] inline void phase_advances(const float* __restrict later,
                                                  const float* __restrict earlier,
                                                  float* __restrict e, int64_t n) {
    for (int64_t t = 0; t < n; ++t) e[t] = phase_advance(later[t], earlier[t]);
}

} // namespace

void derive_tracks(const float* phi, const float* A, int64_t ntrack, float* dif, float* amp_track) {
    // Amplitude: mean over the 21 samples centred 101 samples after the phase index.
    // Eight outputs side by side, each summed in the same order, so the sums vectorise.
    constexpr int64_t kLanes = 8;
    const int64_t namp = ntrack - 111;
    int64_t i = 0;
    for (; i + kLanes <= namp; i += kLanes) {
        double s[kLanes] = {};
        for (int j = 91; j <= 111; ++j)
            for (int64_t t = 0; t < kLanes; ++t) s[t] += static_cast<double>(A[i + t + j]);
        for (int64_t t = 0; t < kLanes; ++t) amp_track[i + t] = static_cast<float>(s[t] / 21.0);
    }
    for (; i < namp; ++i) {
        double s = 0.0;
        for (int j = 91; j <= 111; ++j) s += static_cast<double>(A[i + j]);
        amp_track[i] = static_cast<float>(s / 21.0);
    }
    // Phase advance over 90 samples, e[j] = (phi[j + 85] - phi[j - 5]) / unit, smoothed by
    // lpf01 centred on e[i + 16]. The five phase values before the first are taken as the
    // first. e is produced in blocks with the 32 values of filter overlap, so no full-length
    // buffer is needed.
    const int64_t nout = ntrack - 117;
    if (nout <= 0) return;
    constexpr int64_t kBlock = 4096;
    float e[kBlock + 32];
    for (int64_t i0 = 0; i0 < nout; i0 += kBlock) {
        const int64_t nb = std::min(kBlock, nout - i0);
        if (i0 == 0) {
            for (int64_t j = 0; j < 5; ++j) e[j] = phase_advance(phi[j + 85], phi[0]);
            phase_advances(phi + 90, phi, e + 5, nb + 27);
        } else if (nb == kBlock) {
            phase_advances(phi + i0 + 85, phi + i0 - 5, e, kBlock + 32);
        } else {
            phase_advances(phi + i0 + 85, phi + i0 - 5, e, nb + 32);
        }
        lpf01(e + 16, dif + i0, static_cast<uint32_t>(nb));
    }
}

} // namespace tolvane
