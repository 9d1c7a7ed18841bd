// Peak-limited transmissions (--papr): the receiver still sees the leader and every framing
// sequence as its reference shapes, and files come back exactly through noise in every mode.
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
#include "coding/mode.h"
#include "demod/demod.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "spectral/spectra.h"
#include "sync/sync.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/stages_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

using namespace tolvane;

using tvtest::demodulate_and_synchronise;

class PaprFingerprint : public ::testing::TestWithParam<const char*> {};

// Down to 9 dB the figures of the clean design hold with the peaks limited: leader correlation
// 0.999, framing correlation at least 0.994 at every sequence (0.997 on average), amplitude
// pattern at the data slots. (At 8.5 dB the worst framing correlation falls to 0.993, at 6 dB to
// 0.97, and the amplitude pattern's median to 0.86.)
TEST_P(PaprFingerprint, MatchesReferenceShapes) {
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), tvtest::random_bytes(600, 3));
    const auto tx = tvtest::run_program({TOLVANE_TX_BIN, "--mode", "1", "--papr", GetParam(),
                                         "--name", "in.bin", dir.file("in.bin"), dir.file("r.wav")},
                                        dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    std::printf("%s", tx.out.c_str());

    const Recording rec = tvtest::load_recording(dir.file("r.wav"));
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    StringSink report, messages;
    Reporter rep(report, messages);
    const OutputDir scratch(dir.path());
    ASSERT_TRUE(scratch.valid());
    Acquisition acq;
    ASSERT_EQ(acquire_leader_trailer(rec, tables, rep, acq), 0);
    ASSERT_EQ(acq.nframe, 4);

    SpectrumWork work;
    ASSERT_GE(do_dftW(rec, tables, work, acq.leader.samp_idx + 1536, 1), 0);
    std::vector<float> mag(kFftNW);
    set_linmag(work.outr.data(), work.outi.data(), mag.data(), kFftNW);
    int shift = -1;
    const float leader_corr = xcor4b(trail_spec_nom, mag.data() + 27, 168, 37, &shift);
    EXPECT_GE(leader_corr, 0.999f);
    EXPECT_EQ(shift, 20);

    Tracks tracks;
    Framing framing;
    demodulate_and_synchronise(rec, acq, scratch, rep, tracks, framing);
    ASSERT_FALSE(HasFatalFailure());
    double sum = 0, lo = 2;
    int n = 0;
    for (int k = 0; k < kNumSub; ++k) {
        for (int f = 0; f < acq.nframe; ++f) {
            EXPECT_EQ(framing.good[k][f], 1) << "sub-carrier " << k << " sequence " << f;
            float buf[271], mean = 0, dev = 0;
            int lag = -1;
            const float* w = tracks.dif7n[k].window(framing.pos[k][f], 271, buf);
            const float rho = xcor4c(pm8_frame, w, 271, 1, &lag, &mean, &dev);
            sum += rho;
            lo = std::min<double>(lo, rho);
            ++n;
        }
    }
    EXPECT_GE(lo, 0.994);
    EXPECT_GE(sum / n, 0.997);

    const ModeDecision mode =
        determine_ec_mode(tracks.dif7n.data(), framing.pos.data(), acq.nframe, rep);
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
                amp_corr.push_back(xcor4b(am_ref.data(), tracks.dmamp[k].window(at, kAmRefLen, buf),
                                          kAmRefLen, 1, &best));
            }
        }
    }
    std::sort(amp_corr.begin(), amp_corr.end());
    const float median = amp_corr[amp_corr.size() / 2];
    const double above06 =
        double(amp_corr.end() - std::upper_bound(amp_corr.begin(), amp_corr.end(), 0.6f)) /
        double(amp_corr.size());
    std::printf("--papr %s: leader correlation %.5f; framing correlation min %.4f mean %.4f; "
                "amplitude correlation median %.3f, %.1f %% > 0.6\n",
                GetParam(), leader_corr, lo, sum / n, median, 100 * above06);
    EXPECT_GE(median, 0.9f);
    EXPECT_GE(above06, 0.99);
}

INSTANTIATE_TEST_SUITE_P(Targets, PaprFingerprint, ::testing::Values("10", "9"));

class PaprRoundTrip : public ::testing::TestWithParam<int> {};

// Every mode, the peaks limited to 6 dB above the mean, white noise at 14 dB: the file comes back
// exactly with every block good.
TEST_P(PaprRoundTrip, FileComesBackExactly) {
    tvtest::ChainCase c;
    c.mode = GetParam();
    c.body = tvtest::random_bytes(1500, 40 + uint32_t(c.mode));
    c.tx_args = {"--papr", "6"};
    c.ch_args = {"--snr", "14", "--seed", "3"};
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(c, root.path());
    ASSERT_EQ(r.tx.exit_code, 0) << r.tx.err;
    ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;
    EXPECT_EQ(r.rx.exit_code, 0) << r.rx.err << "\n" << r.rx.out;
    EXPECT_EQ(r.rx.err, "");
    EXPECT_TRUE(tvtest::read_file(r.rx_dir + "/" + c.name) == c.body);
}

INSTANTIATE_TEST_SUITE_P(Modes, PaprRoundTrip, ::testing::Values(0, 1, 2, 3));

} // namespace

#endif
