// Resampling the same on every machine: with the portable engine forced, libsoxr runs its plain
// double-precision code whatever the CPU offers, and on this machine the resampled recordings
// are exactly those of the engine it would pick by itself.
#include <soxr.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "design/design.h"
#include "input/audio_file.h"

namespace tolvane {
namespace {

// The engine libsoxr takes for the receiver's conversion from `rate` to 11025 Hz.
std::string engine_for(double rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t e = nullptr;
    soxr_t s = soxr_create(rate, 11025.0, 1, &e, &io, &q, &rt);
    EXPECT_EQ(e, nullptr);
    const std::string name = s ? soxr_engine(s) : "";
    soxr_delete(s);
    return name;
}

void put16(std::vector<unsigned char>& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v & 0xff));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v & 0xffff));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// A canonical 16-bit mono WAV at `rate`: the eight sub-carrier tones with random phases and some
// noise, 2 s long.
std::vector<unsigned char> test_wav(uint32_t rate) {
    std::mt19937 g(rate);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    double ph[kNumSub];
    for (double& p : ph) p = phase(g);
    const uint32_t n = 2 * rate;
    std::vector<unsigned char> b = {'R', 'I', 'F', 'F'};
    put32(b, 36 + 2 * n);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<unsigned char>(c));
    put32(b, 16);
    put16(b, 1);
    put16(b, 1);
    put32(b, rate);
    put32(b, 2 * rate);
    put16(b, 2);
    put16(b, 16);
    for (char c : std::string("data")) b.push_back(static_cast<unsigned char>(c));
    put32(b, 2 * n);
    for (uint32_t i = 0; i < n; ++i) {
        double v = noise(g);
        for (int k = 0; k < kNumSub; ++k)
            v += 2500.0 * std::cos(6.283185307179586 * pm_nom_ctr[k] * i / rate + ph[k]);
        put16(b, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))));
    }
    return b;
}

// The recording the receiver makes of the file.
std::vector<int16_t> resampled(const std::vector<unsigned char>& wav) {
    AudioReadOptions opt;
    opt.t_period = 1.0 / 11025.0;
    AudioReadResult r = read_audio_bytes(wav, opt);
    EXPECT_EQ(r.error, AudioError::kNone) << r.detail;
    EXPECT_TRUE(r.resampled);
    std::vector<int16_t> x(static_cast<size_t>(r.rec.nsamp()));
    EXPECT_EQ(r.rec.read_samples(0, r.rec.nsamp(), x.data()), r.rec.nsamp());
    return x;
}

// Restores SOXR_USE_SIMD as it was.
class SimdSetting {
  public:
    SimdSetting() {
        if (const char* v = ::getenv("SOXR_USE_SIMD")) old_ = v;
    }
    ~SimdSetting() {
        if (old_)
            ::setenv("SOXR_USE_SIMD", old_->c_str(), 1);
        else
            ::unsetenv("SOXR_USE_SIMD");
    }

  private:
    std::optional<std::string> old_;
};

TEST(Resampling, PortableEngineForcedAndResultsUnchangedHere) {
    const SimdSetting keep;
    for (uint32_t rate : {8000u, 22050u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const std::vector<unsigned char> wav = test_wav(rate);
        ::unsetenv("SOXR_USE_SIMD");
        const std::string own = engine_for(rate);
        const std::vector<int16_t> by_own_choice = resampled(wav);
        use_portable_resampling();
        EXPECT_EQ(engine_for(rate), "cr64") << "left to itself libsoxr takes " << own;
        const std::vector<int16_t> portable = resampled(wav);
        ASSERT_EQ(portable.size(), static_cast<size_t>(2 * 11025));
        EXPECT_TRUE(portable == by_own_choice) << "engine " << own << " differs from cr64";
        // Nothing was lost on the way: the tones are all there, well above the noise.
        double power = 0.0;
        for (int16_t v : portable) power += static_cast<double>(v) * v;
        EXPECT_NEAR(std::sqrt(power / static_cast<double>(portable.size())),
                    std::sqrt(kNumSub * 2500.0 * 2500.0 / 2 + 300.0 * 300.0), 100.0);
    }
}

} // namespace
} // namespace tolvane
