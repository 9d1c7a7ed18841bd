// End-to-end fingerprints: on a recording from our transmitter (clean, or with its peaks limited)
// the receiver's own stages see the leader and every framing sequence almost exactly as their
// reference shapes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/tone_fit.h"
#include "blocks/blocks.h"
#include "blocks/ec_mode.h"
#include "demod/demod.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "spectral/spectra.h"
#include "sync/sync.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/stages_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using namespace tolvane;

using tvtest::demodulate_and_synchronise;

// A transmission and the figures its fingerprints must reach.
struct FingerprintCase {
    const char* label;
    std::vector<std::string> tx_args; // transmitter options beyond the mode
    float leader_min;                 // coarse leader correlation
    double framing_min;               // worst framing-sequence correlation
    double framing_mean_min;          // mean framing-sequence correlation
};

void PrintTo(const FingerprintCase& c, std::ostream* os) {
    *os << c.label;
}

// Clean: the design's own figures. With the peaks limited by --papr down to 9 dB they still hold:
// leader correlation 0.999, framing correlation at least 0.994 at every sequence (0.997 on
// average), the amplitude pattern at the data slots. (At 8.5 dB the worst framing correlation
// falls to 0.993, at 6 dB to 0.97, and the amplitude pattern's median to 0.86.)
const FingerprintCase kFingerprintCases[] = {
    {"clean", {}, 0.99f, 0.99, 0.0},
    {"papr10", {"--papr", "10"}, 0.999f, 0.994, 0.997},
    {"papr9", {"--papr", "9"}, 0.999f, 0.994, 0.997},
};

class Fingerprint : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprint, MatchesReferenceShapes) {
    const FingerprintCase& c = GetParam();
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), tvtest::random_bytes(600, 3));
    std::vector<std::string> argv = {TOLVANE_TX_BIN, "--mode", "1"};
    argv.insert(argv.end(), c.tx_args.begin(), c.tx_args.end());
    argv.insert(argv.end(), {"--name", "in.bin", dir.file("in.bin"), dir.file("r.wav")});
    const auto tx = tvtest::run_program(argv, dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;

    const Recording rec = tvtest::load_recording(dir.file("r.wav"));
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    StringSink report, messages;
    Reporter rep(report, messages);
    Acquisition acq;
    ASSERT_EQ(acquire_leader_trailer(rec, tables, rep, acq), 0);
    ASSERT_EQ(acq.nframe, 4); // 3 blocks

    // Coarse correlation of the leader at the window where its fit was stored.
    SpectrumWork work;
    ASSERT_GE(coarse_spectrum(rec, tables, work, acq.leader.samp_idx + 1536, 1), 0);
    std::vector<float> mag(kFftNW);
    linear_magnitudes(work.outr.data(), work.outi.data(), mag.data(), kFftNW);
    int shift = -1;
    const float leader_corr =
        best_shift_correlation(trail_spec_nom, mag.data() + 27, 168, 37, &shift);
    EXPECT_GE(leader_corr, c.leader_min);
    EXPECT_EQ(shift, 20); // no frequency offset

    Tracks tracks;
    Framing framing;
    demodulate_and_synchronise(rec, acq, rep, tracks, framing);
    ASSERT_FALSE(HasFatalFailure());
    const int32_t nframe = acq.nframe;
    double sum = 0, lo = 2;
    int n = 0;
    for (int k = 0; k < kNumSub; ++k) {
        for (int f = 0; f < nframe; ++f) {
            EXPECT_EQ(framing.good[k][f], 1) << "sub-carrier " << k << " sequence " << f;
            float buf[271], mean = 0, dev = 0;
            int lag = -1;
            const float* w = tracks.dif7n[k].window(framing.pos[k][f], 271, buf);
            const float rho = confirm_correlation(framing_template, w, 271, 1, &lag, &mean, &dev);
            EXPECT_GE(rho, c.framing_min) << "sub-carrier " << k << " sequence " << f;
            sum += rho;
            lo = std::min<double>(lo, rho);
            ++n;
        }
    }
    EXPECT_GE(sum / n, c.framing_mean_min);

    // Amplitude pattern at the refined data slots of every block and sub-carrier.
    const ModeDecision mode =
        determine_ec_mode(tracks.dif7n.data(), framing.pos.data(), nframe, rep);
    EXPECT_EQ(mode.mode, 1);
    std::vector<float> amp_corr;
    for (int32_t b = 0; b < acq.nblock; ++b) {
        SlotGrid grid;
        ASSERT_EQ(sample_block(b, framing.pos, tracks.dmamp, grid), 0) << "block " << b;
        for (int k = 0; k < kNumSub; ++k) {
            for (int i = 4; i < kSlots; ++i) {
                float buf[kAmRefLen];
                int best = -1;
                const auto at = static_cast<int64_t>(std::floor(grid.pos[k][i] + 0.5));
                amp_corr.push_back(best_shift_correlation(
                    am_ref.data(), tracks.dmamp[k].window(at, kAmRefLen, buf), kAmRefLen, 1,
                    &best));
            }
        }
    }
    std::sort(amp_corr.begin(), amp_corr.end());
    const float median = amp_corr[amp_corr.size() / 2];
    const auto above = [&](float v) {
        return double(amp_corr.end() - std::upper_bound(amp_corr.begin(), amp_corr.end(), v)) /
               double(amp_corr.size());
    };
    std::printf("%s: leader correlation %.5f at shift %d; framing correlation min %.4f mean %.4f "
                "over %d sequences; amplitude correlation at data slots: median %.3f, %.1f %% > "
                "0.8, %.1f %% > 0.6\n",
                c.label, leader_corr, shift, lo, sum / n, n, median, 100 * above(0.8f),
                100 * above(0.6f));
    EXPECT_GE(median, 0.9f);
    EXPECT_GE(above(0.6f), 0.99);
}

INSTANTIATE_TEST_SUITE_P(E2E, Fingerprint, ::testing::ValuesIn(kFingerprintCases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace

#endif
