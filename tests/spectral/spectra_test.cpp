// Windowed reads of the recording and magnitude spectra.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "design/design.h"
#include "input/recording.h"
#include "spectral/real_fft.h"
#include "spectral/spectra.h"
#include "tests/common/test_util.h"
#include "transmit/sound_file.h"

namespace tolvane {
namespace {

class WindowedRead : public ::testing::Test {
  protected:
    // Writes `n` random samples (fixed seed) and opens them as the recording.
    void open_random(int n, unsigned seed = 99) {
        std::printf("seed %u\n", seed);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> u(-30000, 30000);
        samples.assign(static_cast<size_t>(n), 0);
        for (auto& s : samples) s = static_cast<int16_t>(u(rng));
        open_samples();
    }
    // Writes the samples as a WAV file and reads it back as the recording, header included.
    void open_samples() {
        const std::string path = dir.file("rec.wav");
        ASSERT_TRUE(write_wav(path, samples));
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        rec = Recording::from_fd(fd, static_cast<int64_t>(st.st_size), kDefaultTPeriod);
        ::close(fd);
        ASSERT_EQ(rec.nsamp(), static_cast<int64_t>(samples.size()));
    }
    int dft(int start, int win) { return fine_spectrum(rec, tables, work, start, win); }
    int dftW(int start, int win) { return coarse_spectrum(rec, tables, work, start, win); }
    // The transform of `n` given samples, windowed with w, computed from the samples directly.
    void expected_transform(const std::vector<float>& x, const float* w, int n,
                            std::vector<float>& er, std::vector<float>& ei) {
        std::vector<float> xr(static_cast<size_t>(n)), xi(static_cast<size_t>(n), 0.0f);
        for (int i = 0; i < n; ++i) xr[i] = x[i] * w[i];
        er.assign(static_cast<size_t>(n), 0.0f);
        ei.assign(static_cast<size_t>(n), 0.0f);
        real_fft(xr.data(), xi.data(), er.data(), ei.data(),
                 n == kFftN ? tables.snqt.data() : tables.snqtW.data(),
                 static_cast<unsigned>(n - 1), 0, 1);
    }

    const SpectralTables tables = make_spectral_tables(static_cast<float>(kDefaultTPeriod));
    SpectrumWork work;
    Recording rec;
    tvtest::TempDir dir;
    std::vector<int16_t> samples;
};

TEST_F(WindowedRead, HammingWindows) {
    EXPECT_EQ(tables.wind[0], 0.08f);
    EXPECT_EQ(tables.windW[0], 0.08f);
    EXPECT_NEAR(tables.wind[4095], 0.08f, 1e-7);
    EXPECT_NEAR(tables.windW[1023], 0.08f, 1e-7);
    // With an even length the peak falls between two samples, at 2047.5 and 511.5. Half a step off
    // it the coarse window is about 2e-6 below 1, the fine one about 1e-7, hence the looser coarse
    // tolerance.
    EXPECT_NEAR(tables.wind[2047], 1.0f, 1e-6);
    EXPECT_NEAR(tables.windW[511], 1.0f, 1e-5);
    for (int i = 0; i < kFftN; ++i) ASSERT_NEAR(tables.wind[i], tables.wind[4095 - i], 1e-6) << i;
    for (int i = 0; i < kFftNW; ++i)
        ASSERT_NEAR(tables.windW[i], tables.windW[1023 - i], 1e-6) << i;
    // The angle step is 2*pi/4095, not 2*pi/4096, which is why the last sample comes back to 0.08.
    EXPECT_EQ(tables.wind[1000],
              static_cast<float>(0.54 - 0.46 * std::cos(1000 * 0.0015343553863686413)));
}

TEST_F(WindowedRead, FullReadWindowsAndTransforms) {
    open_random(6000);
    std::vector<float> x(kFftN);
    for (int i = 0; i < kFftN; ++i) x[i] = samples[100 + i];
    ASSERT_EQ(dft(100, 1), 0);
    // datarI keeps the unwindowed integers even when the window is on; only the float input is
    // scaled.
    for (int i = 0; i < kFftN; ++i) ASSERT_EQ(work.datarI[i], samples[100 + i]) << i;
    std::vector<float> er, ei;
    expected_transform(x, tables.wind.data(), kFftN, er, ei);
    for (int k = 0; k < kFftN; ++k) {
        ASSERT_EQ(work.outr[k], er[k]) << k;
        ASSERT_EQ(work.outi[k], ei[k]) << k;
    }
    // Without the window the raw samples are transformed.
    ASSERT_EQ(dftW(7, 0), 0);
    for (int i = 0; i < kFftNW; ++i)
        ASSERT_EQ(work.inr[i], static_cast<float>(samples[7 + i])) << i;
}

TEST_F(WindowedRead, NegativeStartReadsFromZero) {
    open_random(5000);
    ASSERT_EQ(dft(0, 1), 0);
    const std::vector<float> r0(work.outr.begin(), work.outr.end()),
        i0(work.outi.begin(), work.outi.end());
    // The fine read clamps any negative start to sample 0 and still returns 0, unlike the coarse
    // read, which can return -1.
    for (int start : {-1536, -1, -100000}) {
        // Cleared so that results left by the previous read cannot satisfy the comparison.
        work.outr.fill(0.0f);
        ASSERT_EQ(dft(start, 1), 0) << start;
        for (int k = 0; k < kFftN; ++k) {
            ASSERT_EQ(work.outr[k], r0[k]) << start << " " << k;
            ASSERT_EQ(work.outi[k], i0[k]) << start << " " << k;
        }
    }
}

TEST_F(WindowedRead, StretchCrossingTheEndIsZeroFilled) {
    open_random(5000);
    struct Case {
        int n, start;
    };
    // Of 5000 samples, a start at 4900 leaves 100 to read and one at 4999 leaves a single sample.
    for (const Case c : {Case{kFftN, 4900}, Case{kFftNW, 4900}, Case{kFftN, 4999}}) {
        const int have = 5000 - c.start;
        const int rc = c.n == kFftN ? dft(c.start, 1) : dftW(c.start, 1);
        EXPECT_EQ(rc, 1) << c.start;
        std::vector<float> x(static_cast<size_t>(c.n), 0.0f);
        for (int i = 0; i < have; ++i) x[i] = samples[c.start + i];
        // The work area is reused between cases: in the last one, entries 1 to 99 still hold
        // samples from the earlier reads unless the zero fill overwrites them.
        for (int i = 0; i < c.n; ++i) ASSERT_EQ(work.datarI[i], static_cast<int16_t>(x[i])) << i;
        std::vector<float> er, ei;
        expected_transform(x, c.n == kFftN ? tables.wind.data() : tables.windW.data(), c.n, er, ei);
        for (int k = 0; k < c.n; ++k) {
            ASSERT_EQ(work.outr[k], er[k]) << k;
            ASSERT_EQ(work.outi[k], ei[k]) << k;
        }
    }
    // A full read after a short one works again.
    EXPECT_EQ(dft(0, 1), 0);
}

TEST_F(WindowedRead, StartPastTheEndGivesFloorMagnitudes) {
    open_random(3000);
    std::vector<std::vector<float>> mag(2, std::vector<float>(kFftN));
    for (int start : {3000, 3001, 2000000000}) {
        ASSERT_EQ(dft(start, 1), 1) << start;
        linear_magnitudes(work.outr.data(), work.outi.data(), mag[0].data(), kFftN);
        for (int k = 0; k < kFftN; ++k) ASSERT_EQ(mag[0][k], 0.001f) << start << " " << k;
        ASSERT_EQ(dftW(start, 1), 1) << start;
        linear_magnitudes(work.outr.data(), work.outi.data(), mag[1].data(), kFftNW);
        for (int k = 0; k < kFftNW; ++k) ASSERT_EQ(mag[1][k], 0.001f) << start << " " << k;
    }
}

TEST_F(WindowedRead, CoarseReadBeforeTheFile) {
    open_random(3000);
    // Up to 22 samples back the read starts inside the 44-byte header.
    ASSERT_EQ(dftW(-22, 0), 0);
    // Sample -22 is byte 44 - 2 * 22 = 0, so the first value is the start of the RIFF tag, low
    // byte first.
    EXPECT_EQ(work.datarI[0], static_cast<int16_t>('R' | ('I' << 8)));
    // The 22 header values come first, so entry i holds sample i - 22, and the last entry, 1023,
    // holds sample 1001.
    EXPECT_EQ(work.datarI[22], samples[0]);
    EXPECT_EQ(work.datarI[1023], samples[1001]);
    // Further back the position cannot be reached: -1, buffers untouched.
    for (int start : {-23, -1000, -2147483647}) {
        for (int k = 0; k < kFftN; ++k) work.outr[k] = work.outi[k] = 7.0f;
        work.datarI[0] = 1234;
        EXPECT_EQ(dftW(start, 1), -1) << start;
        EXPECT_EQ(work.datarI[0], 1234);
        for (int k = 0; k < kFftNW; ++k) ASSERT_EQ(work.outr[k], 7.0f) << k;
    }
}

TEST_F(WindowedRead, SamplesAreLittleEndianSigned) {
    samples = {-32768, -2, -1, 0, 1, 0x1234, 32767};
    open_samples();
    // Seven samples are far fewer than kFftNW, so the read counts as short.
    ASSERT_EQ(dftW(0, 0), 1);
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(work.datarI[i], samples[i]) << i;
    EXPECT_EQ(work.datarI[samples.size()], 0);
}

// Digital silence: a stretch of zeros gets the transform of zeros (every bin zero, the floor
// magnitude), and a single sample that is not zero, at either end of the stretch, is transformed.
TEST_F(WindowedRead, SilentStretchesTransformAsZeros) {
    samples.assign(20000, 0);
    samples[9000] = -3;
    samples[9000 + kFftN - 1 + 100] = 5;
    open_samples();
    struct Case {
        int n, start;
    };
    const Case cases[] = {
        {kFftN, 0},
        {kFftNW, 0},
        {kFftN, 9000},                   // the first sample is not zero
        {kFftNW, 9000 - kFftNW + 1},     // the last one is not
        {kFftN, 9000 + 100},             // the last one (the other sample) is not
        {kFftN, 9001 + 100 + kFftN - 1}, // silent again after both
        {kFftNW, 19500},                 // silent and crossing the end
    };
    for (const Case& c : cases) {
        work.outr.fill(7.0f);
        work.outi.fill(7.0f);
        const int rc = c.n == kFftN ? dft(c.start, 1) : dftW(c.start, 1);
        EXPECT_EQ(rc, c.start + c.n > 20000 ? 1 : 0) << c.start;
        std::vector<float> x(static_cast<size_t>(c.n), 0.0f);
        bool silent = true;
        for (int i = 0; i < c.n && c.start + i < 20000; ++i) {
            x[static_cast<size_t>(i)] = samples[static_cast<size_t>(c.start + i)];
            silent = silent && x[static_cast<size_t>(i)] == 0.0f;
        }
        EXPECT_EQ(silent, c.start == 0 || c.start > 9000 + kFftN - 1 + 100) << c.start;
        std::vector<float> er, ei;
        expected_transform(x, c.n == kFftN ? tables.wind.data() : tables.windW.data(), c.n, er, ei);
        std::vector<float> want(static_cast<size_t>(c.n)), got(static_cast<size_t>(c.n));
        linear_magnitudes(er.data(), ei.data(), want.data(), c.n);
        linear_magnitudes(work.outr.data(), work.outi.data(), got.data(), c.n);
        for (int k = 0; k < c.n; ++k) {
            ASSERT_EQ(work.outr[k], er[k]) << c.start << " " << k;
            ASSERT_EQ(work.outi[k], ei[k]) << c.start << " " << k;
            ASSERT_EQ(got[k], want[k]) << c.start << " " << k;
            if (silent) {
                ASSERT_EQ(got[k], 0.001f) << c.start << " " << k;
            }
        }
        if (!silent) {
            EXPECT_NE(got[1], 0.001f) << c.start;
        }
    }
}

// An empty recording (not even a header) reads as silence; only a position before the file
// cannot be reached.
TEST_F(WindowedRead, EmptyRecordingReadsAsSilence) {
    rec = Recording();
    for (int k = 0; k < kFftN; ++k) work.datarI[k] = 1234;
    EXPECT_EQ(dft(0, 1), 1);
    for (int k = 0; k < kFftN; ++k) ASSERT_EQ(work.datarI[k], 0) << k;
    for (int k = 0; k < kFftN; ++k) ASSERT_EQ(work.outr[k], 0.0f) << k;
    // The limit stays at -22 without a header, because it comes from the 44-byte offset and not
    // from the content: byte 0 is reachable, byte -2 is not.
    EXPECT_EQ(dftW(-22, 1), 1);
    EXPECT_EQ(dftW(-23, 1), -1);
}

TEST(LinearMagnitudes, Cases) {
    struct Case {
        float re, im, want;
    };
    const Case cases[] = {{0.0f, 0.0f, 0.001f},   {3.0f, 4.0f, 5.0f},     {-3.0f, -4.0f, 5.0f},
                          {1e-11f, 0.0f, 0.001f}, {5e-11f, 0.0f, 0.001f}, {2e-10f, 0.0f, 2e-10f},
                          {1e-5f, 0.0f, 1e-5f},   {0.0f, 5e-4f, 5e-4f},   {3e19f, 4e19f, 5e19f}};
    const int n = static_cast<int>(std::size(cases));
    std::vector<float> re(n), im(n), out(n + 1, -1.0f);
    for (int i = 0; i < n; ++i) {
        re[i] = cases[i].re;
        im[i] = cases[i].im;
    }
    linear_magnitudes(re.data(), im.data(), out.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], cases[i].want) << i;
    EXPECT_EQ(out[n], -1.0f); // writes exactly n values
}

// The magnitudes are bit for bit those of the extended-precision formula (sqrt of r^2 + q^2 in
// long double, then rounded; 0.001 at or below 1e-10) for values of every size, at the threshold,
// at zero, subnormal and infinite, in a count that is no multiple of the vector width and spans
// several pieces.
TEST(SetLinmag, BitForBitTheExtendedFormula) {
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> e(-140, 120);
    std::vector<float> re, im;
    for (int i = 0; i < 20000; ++i) {
        re.push_back(std::ldexp(u(rng), e(rng)));
        im.push_back(i % 7 == 0 ? 0.0f : std::ldexp(u(rng), e(rng)));
    }
    // Pairs whose magnitude lies within a double's rounding of the midpoint between two floats,
    // r + ulp/2 (q about sqrt(r ulp)): there the plain double formula rounds the other way.
    int hard = 0;
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    for (int k = 0; k < 20000; ++k) {
        const float r = std::ldexp(mant(rng), k % 40 - 20);
        const float ulp = std::nextafter(r, 1e30f) - r;
        float q = static_cast<float>(std::sqrt(double(r) * ulp + double(ulp) * ulp / 4));
        for (int i = 0; i < 3; ++i) q = std::nextafter(q, 0.0f);
        for (int i = 0; i < 7; ++i, q = std::nextafter(q, 1e30f)) {
            const long double lr = r, lq = q;
            const double dr = r, dq = q;
            if (static_cast<float>(std::sqrt(lr * lr + lq * lq)) ==
                static_cast<float>(std::sqrt(dr * dr + dq * dq)))
                continue;
            ++hard;
            re.push_back(k % 2 ? r : q);
            im.push_back(k % 2 ? -q : r);
        }
    }
    EXPECT_GT(hard, 10);        // the search finds such pairs (about 200)
    const float tenth = 1e-10f; // just below 1e-10 as a double
    const float edge[] = {0.0f,
                          -0.0f,
                          1e-10f,
                          std::nextafter(tenth, 1.0f),
                          std::nextafter(tenth, 0.0f),
                          1.4e-45f,
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::infinity()};
    for (float a : edge)
        for (float b : edge) {
            re.push_back(a);
            im.push_back(b);
        }
    const int n = static_cast<int>(re.size()) - 3; // no multiple of 8
    std::vector<float> out(re.size(), -1.0f);
    linear_magnitudes(re.data(), im.data(), out.data(), n);
    for (int i = 0; i < n; ++i) {
        const long double r = re[i], q = im[i];
        const long double m = std::sqrt(r * r + q * q);
        const float want = m > 1e-10L ? static_cast<float>(m) : 0.001f;
        ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want))
            << i << " " << re[i] << " " << im[i];
    }
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], -1.0f);
}

} // namespace
} // namespace tolvane
