// End-to-end fingerprints: on a clean recording from our transmitter the receiver's own stages see
// the leader and every framing sequence almost exactly as their reference shapes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/tone_fit.h"
#include "blocks/blocks.h"
#include "coding/decode2.h"
#include "coding/mode.h"
#include "demod/demod.h"
#include "driver/run_state.h"
#include "spectral/spectra.h"
#include "sync/sync.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using namespace tolvane;

// The receiver's start-up for one recording, in-process.
void start_up(const std::string& path) {
    reset_run_state();
    t_period = kDefaultTPeriod;
    t_step = static_cast<float>(t_period);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    nsamp = (st.st_size - hdr_lenb) / 2;
    init_code2();
    inf.reset(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(inf);
    lt_found = 0;
    sidx = 0;
    init_spectra();
}

TEST(Fingerprint, CleanRecordingMatchesReferenceShapes) {
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), tvtest::random_bytes(600, 3));
    const auto tx = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", "1", "--name", "in.bin", dir.file("in.bin"), dir.file("r.wav")},
        dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;

    start_up(dir.file("r.wav"));
    ASSERT_EQ(acquire_leader_trailer(), 0);
    ASSERT_EQ(nframe, 4); // 3 blocks

    // Coarse correlation of the leader at the window where its fit was stored.
    ASSERT_GE(do_dftW(lead_x[0].samp_idx + 1536, 1), 0);
    set_linmag(outr, outi, mag[2], kFftNW);
    int shift = -1;
    const float leader_corr = xcor4b(trail_spec_nom, mag[2] + 27, 168, 37, &shift);
    std::printf("leader coarse correlation %.5f at shift %d\n", leader_corr, shift);
    EXPECT_GE(leader_corr, 0.99f);
    EXPECT_EQ(shift, 20); // no frequency offset

    ASSERT_EQ(demodulate(), 0);
    ASSERT_EQ(synchronise(), 0);
    double sum = 0, lo = 2;
    int n = 0;
    for (int k = 0; k < kNumSub; ++k) {
        for (int f = 0; f < nframe; ++f) {
            EXPECT_EQ(frame_good[k][f], 1) << "sub-carrier " << k << " sequence " << f;
            float buf[271], mean = 0, dev = 0;
            int lag = -1;
            const float* w = dif7n[k].window(frame_pos[k][f], 271, buf);
            const float rho = xcor4c(pm8_frame, w, 271, 1, &lag, &mean, &dev);
            EXPECT_GE(rho, 0.99f) << "sub-carrier " << k << " sequence " << f;
            sum += rho;
            lo = std::min<double>(lo, rho);
            ++n;
        }
    }
    std::printf("framing correlation: min %.4f mean %.4f over %d sequences\n", lo, sum / n, n);

    // Amplitude pattern at the refined data slots of every block and sub-carrier.
    determine_ec_mode();
    EXPECT_EQ(ec_mode, 1);
    std::vector<float> amp_corr;
    for (int32_t b = 0; b < nblock; ++b) {
        sample_block(b);
        for (int k = 0; k < kNumSub; ++k) {
            for (int i = 4; i < kSlots; ++i) {
                float buf[kAmRefLen];
                int best = -1;
                const auto at = static_cast<int64_t>(std::floor(slot_pos[k][i] + 0.5));
                amp_corr.push_back(xcor4b(am_ref.data(), dmamp[k].window(at, kAmRefLen, buf),
                                          kAmRefLen, 1, &best));
            }
        }
    }
    std::sort(amp_corr.begin(), amp_corr.end());
    const float median = amp_corr[amp_corr.size() / 2];
    const auto above = [&](float v) {
        return double(amp_corr.end() - std::upper_bound(amp_corr.begin(), amp_corr.end(), v)) /
               double(amp_corr.size());
    };
    std::printf("amplitude correlation at data slots: median %.3f, %.1f %% > 0.8, %.1f %% > 0.6\n",
                median, 100 * above(0.8f), 100 * above(0.6f));
    EXPECT_GE(median, 0.9f);
    EXPECT_GE(above(0.6f), 0.99);
    release_run_state();
}

} // namespace

#endif
