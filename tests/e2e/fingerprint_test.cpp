// End-to-end fingerprints: on a clean recording from our transmitter the receiver's own stages see
// the leader and every framing sequence almost exactly as their reference shapes.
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

#if defined(TOLVANE_TX_BIN)

namespace {

using namespace tolvane;

// The recording file, read into memory as the receiver reads it.
Recording load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        if (fd >= 0) ::close(fd);
        return {};
    }
    Recording rec = Recording::from_fd(fd, static_cast<int64_t>(st.st_size), kDefaultTPeriod);
    ::close(fd);
    return rec;
}

DemodPlan demod_plan(const Recording& rec, const Acquisition& acq, const SubcarrierPlan& sp) {
    DemodPlan p;
    p.L = acq.leader.samp_idx;
    p.fc = sp.fc;
    p.t_period = rec.t_period();
    p.drift_rate = acq.drift_rate;
    p.ph_acc = acq.ph_acc;
    return p;
}

// Demodulation and synchronisation as the receiver composes them: framing search, a second
// demodulator pass when the block period had to be corrected, then the final framing.
void demodulate_and_synchronise(const Recording& rec, Acquisition& acq, Reporter& rep,
                                Tracks& tracks, Framing& framing) {
    SubcarrierPlan plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
    ASSERT_EQ(demodulate(rec, demod_plan(rec, acq, plan), 0, tracks), 0);
    frame_search(tracks, acq.D, acq.nframe, plan.cpb, 0, rep, framing);
    if (needs_second_pass(framing)) {
        acq.leader.fscale = second_pass_scale(best_clock_slope(framing, acq.nframe));
        plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
        ASSERT_EQ(demodulate(rec, demod_plan(rec, acq, plan), 0, tracks), 0);
        frame_search(tracks, acq.D, acq.nframe, plan.cpb, 0, rep, framing);
    }
    fix_framing(tracks, acq.nframe, plan.cpb, 0, rep, framing);
}

TEST(Fingerprint, CleanRecordingMatchesReferenceShapes) {
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), tvtest::random_bytes(600, 3));
    const auto tx = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", "1", "--name", "in.bin", dir.file("in.bin"), dir.file("r.wav")},
        dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;

    const Recording rec = load(dir.file("r.wav"));
    const SpectralTables tables = make_spectral_tables(rec.t_step());
    StringSink report, messages;
    Reporter rep(report, messages);
    Acquisition acq;
    ASSERT_EQ(acquire_leader_trailer(rec, tables, rep, acq), 0);
    ASSERT_EQ(acq.nframe, 4); // 3 blocks

    // Coarse correlation of the leader at the window where its fit was stored.
    SpectrumWork work;
    ASSERT_GE(do_dftW(rec, tables, work, acq.leader.samp_idx + 1536, 1), 0);
    std::vector<float> mag(kFftNW);
    set_linmag(work.outr.data(), work.outi.data(), mag.data(), kFftNW);
    int shift = -1;
    const float leader_corr = xcor4b(trail_spec_nom, mag.data() + 27, 168, 37, &shift);
    std::printf("leader coarse correlation %.5f at shift %d\n", leader_corr, shift);
    EXPECT_GE(leader_corr, 0.99f);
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
            const float rho = xcor4c(pm8_frame, w, 271, 1, &lag, &mean, &dev);
            EXPECT_GE(rho, 0.99f) << "sub-carrier " << k << " sequence " << f;
            sum += rho;
            lo = std::min<double>(lo, rho);
            ++n;
        }
    }
    std::printf("framing correlation: min %.4f mean %.4f over %d sequences\n", lo, sum / n, n);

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
                amp_corr.push_back(xcor4b(am_ref.data(), tracks.dmamp[k].window(at, kAmRefLen, buf),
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
}

} // namespace

#endif
