// The leader and trailer search stage on synthetic recordings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/tone_fit.h"
#include "driver/run_state.h"
#include "driver/status.h"
#include "spectral/dfft3f.h"
#include "spectral/spectra.h"
#include "tests/common/acq_signal.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

// Distance from the leader's first sample to the trailer's first sample in our transmitter's
// timeline, for nb blocks at nominal scale.
int64_t lead_to_trail(int nb) {
    return 8286 + 27900 * static_cast<int64_t>(nb);
}

class Acquisition : public ::testing::Test {
  protected:
    void TearDown() override { reset_run_state(); }

    // Writes the recording and sets up the run state as start-up does.
    void load(const std::vector<int16_t>& s, double rate = 11025.0) {
        reset_run_state();
        t_period = 1.0 / rate;
        t_step = static_cast<float>(t_period);
        f_stepd = init_dft3(kFftN, t_step, snqt);
        f_stepdW = init_dft3(kFftNW, t_step, snqtW);
        init_windows();
        win_flg = 1;
        const std::string path = dir.file("rec.wav");
        ASSERT_TRUE(tvtest::write_recording(path, s, static_cast<uint32_t>(rate)));
        inf.reset(std::fopen(path.c_str(), "rb"));
        ASSERT_TRUE(inf);
        nsamp = static_cast<int64_t>(s.size());
    }
    // Runs the stage, capturing its report.
    int run() {
        ::testing::internal::CaptureStdout();
        const int rc = acquire_leader_trailer();
        std::fflush(stdout);
        report = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    // A transmission of nb blocks with a prefix of silence, at scale s and offset off.
    std::vector<double> transmission(int nb, int64_t prefix, double s, double off,
                                     double rate = 11025.0) {
        const int64_t d = static_cast<int64_t>(std::llround(lead_to_trail(nb) / s));
        const int64_t total = prefix + d + tvtest::kTrailerLen + 600;
        return tvtest::lead_trail_recording(total, prefix, prefix + d, rate, s, off);
    }

    tvtest::TempDir dir;
    std::string report;
};

TEST_F(Acquisition, FindsLeaderAndTrailerWithOffsetAndScale) {
    const double s = 1.003, off = 37.0;
    load(tvtest::quantise(transmission(2, 3000, s, off)));
    ASSERT_EQ(run(), 0) << report;
    std::printf("%s", report.c_str());
    std::printf("leader fit: offset error %+.4f Hz, scale error %+.3e\n", lead_x[0].foffset - off,
                lead_x[0].fscale - s);
    EXPECT_EQ(lt_found, 3);
    EXPECT_NEAR(lead_x[0].foffset, off, 0.2);
    EXPECT_NEAR(lead_x[0].fscale, s, 1e-4);
    EXPECT_EQ(nframe, 3);
    EXPECT_EQ(nblock, 2);
    EXPECT_EQ(cpb, static_cast<float>(27900.0 / lead_x[0].fscale));
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_DOUBLE_EQ(fc[k],
                         pm_nom_ctr[k] * static_cast<double>(lead_x[0].fscale) + lead_x[0].foffset);
    }
}

// At 12 dB SNR in 3 kHz the fit stays within 0.5 Hz and 2e-4.
TEST_F(Acquisition, FitAccuracyInNoise) {
    struct Case {
        double s, off;
        uint32_t seed;
    };
    const Case cases[] = {{1.003, 37.0, 1001},
                          {1.003, 37.0, 1002},
                          {1.003, 37.0, 1003},
                          {0.998, -52.0, 1004},
                          {1.0, 0.0, 1005}};
    for (const Case& c : cases) {
        std::vector<double> x = transmission(2, 3000, c.s, c.off);
        const double p = tvtest::mean_power(x, 3000, 3000 + tvtest::kLeaderLen);
        tvtest::add_white_noise(x, tvtest::noise_sigma_for_snr(p, 12.0, 11025.0), c.seed);
        load(tvtest::quantise(x));
        ASSERT_EQ(run(), 0) << "seed " << c.seed << "\n" << report;
        std::printf("seed %u: offset error %+.4f Hz, scale error %+.3e (trailer offset %+.3f)\n",
                    c.seed, lead_x[0].foffset - c.off, lead_x[0].fscale - c.s,
                    lead_x[1].foffset - c.off);
        EXPECT_NEAR(lead_x[0].foffset, c.off, 0.5) << c.seed;
        EXPECT_NEAR(lead_x[0].fscale, c.s, 2e-4) << c.seed;
        EXPECT_EQ(nframe, 3) << c.seed;
    }
}

// Derived quantities on clean recordings of several shapes, checked against the stored fits.
TEST_F(Acquisition, DerivationFromTheFits) {
    struct Case {
        int nb;
        int64_t prefix;
        double s, off;
    };
    const Case cases[] = {{2, 3000, 1.0, 0.0},
                          {5, 1234, 0.997, -120.0},
                          {3, 200, 1.002, 95.0},
                          {1, 0, 1.0, 15.0},
                          {8, 4000, 1.0015, -200.0}};
    for (const Case& c : cases) {
        load(tvtest::quantise(transmission(c.nb, c.prefix, c.s, c.off)));
        ASSERT_EQ(run(), 0) << report;
        SCOPED_TRACE(c.nb);
        EXPECT_NEAR(lead_x[0].foffset, c.off, 0.3);
        EXPECT_NEAR(lead_x[0].fscale, c.s, 2e-4);
        EXPECT_EQ(nframe, c.nb + 1);
        EXPECT_EQ(nblock, c.nb);
        EXPECT_EQ(D, lead_x[1].samp_idx - lead_x[0].samp_idx);
        const double dr = (static_cast<double>(lead_x[1].foffset) - lead_x[0].foffset) /
                          (static_cast<double>(D) * t_period);
        EXPECT_DOUBLE_EQ(drift_rate, dr);
        EXPECT_DOUBLE_EQ(ph_acc, 6.283185307179586 * dr * t_period * t_period);
        EXPECT_DOUBLE_EQ(ph_acc_half, ph_acc / 2);
        EXPECT_EQ(nframe,
                  static_cast<int32_t>(std::ceil((D - 1647) / (27900.0 / lead_x[0].fscale))));
        // A leader whose best step lies before sample 1536 is stored at sample index 0.
        if (c.prefix < 1000) {
            EXPECT_EQ(lead_x[0].samp_idx, 0);
        }
        ASSERT_EQ(frame_mse.size(), static_cast<size_t>(nframe));
        for (int k = 0; k < kNumSub; ++k) {
            ASSERT_EQ(frame_pos[k].size(), static_cast<size_t>(nframe));
            ASSERT_EQ(frame_good[k].size(), static_cast<size_t>(nframe));
            ASSERT_EQ(frame_bias[k].size(), static_cast<size_t>(nframe));
        }
        char line[64];
        std::snprintf(line, sizeof line, "\tclock periods per block is: %10.3f\n",
                      static_cast<double>(27900.0f / lead_x[0].fscale));
        EXPECT_NE(report.find(line), std::string::npos) << report;
        EXPECT_EQ(report.substr(report.size() - std::string(line).size()), line);
    }
}

std::string table(const char* which, const lt_fit& r) {
    char row[160];
    std::snprintf(row, sizeof row, "%8ld     %7.4f     %7.2f           %9.6f      %2d\n",
                  static_cast<long>(r.samp_idx), static_cast<double>(r.r53),
                  static_cast<double>(r.foffset), static_cast<double>(r.fscale), r.mode);
    return std::string("\nSample index  ---------- ") + which + " --------------------\n" +
           "              r53 val    offset (Hz)     freq. scale   mode index\n" + row;
}

const std::string kNoLeaderTable = "\nSample index  ---------- leader --------------------\n"
                                   "              r53 val    offset (Hz)     freq. scale   mode "
                                   "index\n"
                                   "       0      0.0000        0.00            0.990000      -1\n";
const std::string kNoTrailerTable =
    "\nSample index  ---------- trailer --------------------\n"
    "              r53 val    offset (Hz)     freq. scale   mode "
    "index\n"
    "       0      0.0000        0.00            0.000000      -1\n";

TEST_F(Acquisition, NoLeader) {
    std::vector<double> x(60000, 0.0);
    tvtest::add_white_noise(x, 300.0, 77);
    for (const bool noise : {false, true}) {
        load(tvtest::quantise(noise ? x : std::vector<double>(60000, 0.0)));
        EXPECT_EQ(run(), kStatusNoLeader);
        EXPECT_EQ(report, kNoLeaderTable);
        EXPECT_EQ(lead_x[0].fscale, 0.99f);
        EXPECT_TRUE(frame_mse.empty());
    }
}

TEST_F(Acquisition, LeaderWithoutTrailer) {
    load(tvtest::quantise(tvtest::lead_trail_recording(90000, 2000, -1, 11025.0, 1.0, 20.0)));
    EXPECT_EQ(run(), kStatusNoTrailer);
    EXPECT_EQ(report, table("leader", lead_x[0]) + kNoTrailerTable);
    EXPECT_EQ(lead_x[0].mode, 0);
    EXPECT_NEAR(lead_x[0].foffset, 20.0, 0.2);
    EXPECT_TRUE(frame_mse.empty());
}

// Leader and trailer within one block of each other, or one burst found by both scans: status
// 9 after both tables, before anything divides by the distance.
TEST_F(Acquisition, NoCompleteBlock) {
    struct Case {
        int64_t total, lead_at, trail_at;
    };
    const Case cases[] = {{40000, 2000, 30000}, {40000, 25000, -1}};
    for (const Case& c : cases) {
        load(tvtest::quantise(
            tvtest::lead_trail_recording(c.total, c.lead_at, c.trail_at, 11025.0, 1.0, 0.0)));
        EXPECT_EQ(run(), kStatusNoBlock) << c.lead_at << " " << c.trail_at;
        EXPECT_EQ(lt_found, 3);
        EXPECT_EQ(report, table("leader", lead_x[0]) + table("trailer", lead_x[1]));
        EXPECT_LT(nframe, 2);
        EXPECT_EQ(drift_rate, 0.0);
        EXPECT_TRUE(frame_mse.empty());
    }
}

TEST(ClampLeaderFit, Ranges) {
    struct Case {
        float scale, offset, want_scale, want_offset;
    };
    const Case cases[] = {{1.02f, -450.0f, 1.01f, -400.0f},
                          {0.95f, 450.0f, 0.99f, 400.0f},
                          {0.0f, 0.0f, 0.99f, 0.0f},
                          {1.005f, 12.5f, 1.005f, 12.5f},
                          {1.01f, 400.0f, 1.01f, 400.0f},
                          {0.99f, -400.0f, 0.99f, -400.0f},
                          {1.0100001f, -400.001f, 1.01f, -400.0f}};
    for (const Case& c : cases) {
        lt_fit r{};
        r.fscale = c.scale;
        r.foffset = c.offset;
        clamp_leader_fit(r);
        EXPECT_EQ(r.fscale, c.want_scale) << c.scale;
        EXPECT_EQ(r.foffset, c.want_offset) << c.offset;
    }
}

TEST(FramingCount, FromDistanceAndScale) {
    struct Case {
        int32_t d;
        float scale;
        int32_t want;
    };
    const Case cases[] = {{85347, 1.0f, 3},        {85348, 1.0f, 4},
                          {1647 + 27900, 1.0f, 1}, {1647 + 27901, 1.0f, 2},
                          {1647, 1.0f, 0},         {0, 1.0f, 0},
                          {-5000, 1.0f, 0},        {85347, 1.01f, 4},
                          {85347, 0.99f, 3},       {1647 + 714 * 27900 + 7000, 1.0f, 715}};
    for (const Case& c : cases) EXPECT_EQ(framing_count(c.d, c.scale), c.want) << c.d;
}

TEST(LeaderScanLimit, BothSidesOf100000) {
    const std::pair<int64_t, int64_t> cases[] = {
        {0, 0}, {10, 9}, {99999, 89999}, {100000, 90000}, {100001, 50000}, {2000000, 1000000}};
    for (auto [n, lim] : cases) EXPECT_EQ(leader_scan_limit(n), lim) << n;
}

// A leader still detected when the scan reaches its limit ends with status 10 after a table
// that shows the stored fit; one sample more halves the limit and the leader is never seen.
TEST_F(Acquisition, LeaderAtTheScanLimit) {
    std::vector<double> x = tvtest::lead_trail_recording(100000, 87714, -1, 11025.0, 1.0, 0.0);
    load(tvtest::quantise(x));
    EXPECT_EQ(run(), kStatusNoLeader);
    EXPECT_EQ(lead_x[0].mode, 0);
    EXPECT_EQ(lead_x[0].lt_state, 1);
    // The last step visited is 89250, whose fine window starts at 87714.
    EXPECT_EQ(lead_x[0].samp_idx, 87714);
    EXPECT_EQ(report, table("leader", lead_x[0]));

    x.push_back(0.0);
    load(tvtest::quantise(x));
    EXPECT_EQ(run(), kStatusNoLeader);
    EXPECT_EQ(report, kNoLeaderTable);
    EXPECT_EQ(sidx, 50250);
}

// The search state machine, step by step: the stored fit is the best step before the second
// step that does not improve on it.
TEST(LtUpdate, StateMachine) {
    struct Case {
        const char* name;
        std::vector<float> q; // quality per step; -1: burst not detected, -2: spacing test failed
        std::vector<int> states;
        int stored_step; // -1: no fit stored
        bool complete;
    };
    const std::vector<Case> cases = {
        {"rise, fall, new best, fall", {5, 7, 6, 9, 8}, {1, 1, 2, 2, 3}, 3, true},
        {"drops apart, steps without a fit between", {5, 4, -2, -2, 3}, {1, 2, 2, 2, 3}, 0, true},
        {"equal quality is no improvement", {5, 5, 5}, {1, 2, 3}, 0, true},
        {"lost after a fit", {5, 6, -1}, {1, 1, 3}, 1, true},
        {"lost in state 2", {5, 4, -1}, {1, 2, 3}, 0, true},
        {"lost before any fit", {-1, -1, 5}, {0, 0, 1}, 2, false},
        {"still rising", {1, 2, 3, 4}, {1, 1, 1, 1}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lt_fit r{};
        r.mode = -1;
        lt_found = 0;
        const int32_t kept[6] = {0, 2, 4, 7, 9, 11};
        for (size_t i = 0; i < c.q.size(); ++i) {
            if (c.q[i] == -1) {
                lt_burst_lost(r, 2);
            } else if (c.q[i] >= 0) {
                // Step i measures offset i Hz, so the stored fit tells which step it came from.
                for (int t = 0; t < 6; ++t) {
                    r.pk_freq[t] = static_cast<float>(pm_nom_lt[kept[t]] + static_cast<double>(i));
                }
                lt_update(r, kept, 6, c.q[i], static_cast<int32_t>(1000 * i), 2);
            }
            EXPECT_EQ(r.lt_state, c.states[i]) << "step " << i;
        }
        EXPECT_EQ(lt_found, c.complete ? 2 : 0);
        if (c.stored_step < 0) continue;
        EXPECT_EQ(r.mode, 0);
        EXPECT_EQ(r.samp_idx, 1000 * c.stored_step);
        EXPECT_EQ(r.r53, c.q[static_cast<size_t>(c.stored_step)]);
        EXPECT_NEAR(r.foffset, c.stored_step, 1e-3);
        EXPECT_NEAR(r.fscale, 1.0, 1e-6);
        EXPECT_EQ(r.nmatch, 6);
        for (int t = 0; t < 6; ++t) EXPECT_EQ(r.match_tone[t], kept[t]);
    }
    lt_found = 0;
}

// The detection threshold is the real number 0.6: the float nearest it lies just above it and
// counts as detected, the float below it does not, and a correlation that is not a number never
// does.
TEST(BurstDetected, ThresholdIsStrictlyAboveSixTenths) {
    const float just_below = std::nextafter(0.6f, 0.0f);
    ASSERT_GT(static_cast<double>(0.6f), 0.6);
    ASSERT_LT(static_cast<double>(just_below), 0.6);
    const std::pair<float, bool> cases[] = {
        {0.6f, true},  {just_below, false}, {0.75f, true},         {1.0f, true},
        {0.0f, false}, {-0.9f, false},      {std::nanf(""), false}};
    for (auto [xc, want] : cases) EXPECT_EQ(burst_detected(xc), want) << xc;
}

// Rates at both ends of the accepted range. The samples are those of an 11025 Hz transmission
// 150 Hz low, so the coarse detection still sees the burst, but the expected fine bins fall
// outside the spectrum row (checked here): the stage must read only inside it (sanitizer build).
TEST_F(Acquisition, ExtremeRatesStayInsideTheRows) {
    for (const double rate : {2000.0, 100000.0}) {
        SCOPED_TRACE(rate);
        load(tvtest::quantise(transmission(2, 3000, 1.0, -150.0)), rate);
        const int rc = run();
        EXPECT_TRUE(rc == 0 || rc == kStatusNoBlock || rc == kStatusNoLeader ||
                    rc == kStatusNoTrailer)
            << rc;
        if (rate < 11025.0) {
            EXPECT_GT(exidx[11] + 15, kFftN - 1);
        } else {
            EXPECT_LT(exidx[0] - 15, 0);
        }
        EXPECT_EQ(report.rfind("\nSample index  ---------- leader", 0), 0u);
    }
}

// The leader fit over a grid of offsets and scales within the coarse detection's reach, clean: the
// worst errors are printed and bounded. The 3-bin centroid is biased by the tones' positions
// between bins, which sets the bound.
TEST_F(Acquisition, FitAccuracyOverOffsetsAndScales) {
    double worst_off = 0.0, worst_scale = 0.0;
    for (const double s : {0.994, 0.997, 1.0, 1.003, 1.006}) {
        for (double off = -200.0; off <= 160.0; off += 13.7) {
            load(tvtest::quantise(transmission(1, 2000, s, off)));
            ASSERT_EQ(run(), 0) << s << " " << off << "\n" << report;
            const double eo = lead_x[0].foffset - off, es = lead_x[0].fscale - s;
            if (std::fabs(es) > 1.5e-4) {
                std::printf("scale %.3f offset %+7.1f: offset error %+.3f Hz, scale error %+.2e\n",
                            s, off, eo, es);
            }
            worst_off = std::max(worst_off, std::fabs(eo));
            worst_scale = std::max(worst_scale, std::fabs(es));
        }
    }
    std::printf("worst offset error %.4f Hz, worst scale error %.3e\n", worst_off, worst_scale);
    EXPECT_LT(worst_off, 0.5);
    EXPECT_LT(worst_scale, 3.5e-4);
}

// A very long transmission (715 framing sequences, about 30 minutes, silence between leader
// and trailer) with a clock error: the fitted scale must be good enough for the right nframe.
TEST_F(Acquisition, ThirtyMinuteTransmission) {
    struct Case {
        double s, off;
    };
    for (const Case c : {Case{1.0003, 0.0}, Case{0.9997, -60.0}, Case{1.0003, 150.0}}) {
        const int nb = 714;
        const int64_t prefix = 2500;
        const int64_t d = std::llround(lead_to_trail(nb) / c.s);
        std::vector<int16_t> rec(static_cast<size_t>(prefix + d + tvtest::kTrailerLen + 600), 0);
        auto put = [&](int64_t at, const std::vector<double>& b) {
            const std::vector<int16_t> q = tvtest::quantise(b);
            for (size_t i = 0; i < q.size(); ++i) rec[static_cast<size_t>(at) + i] = q[i];
        };
        put(prefix, tvtest::tone_burst(tvtest::kLeaderLen, 11025.0, c.s, c.off));
        put(prefix + d, tvtest::tone_burst(tvtest::kTrailerLen, 11025.0, c.s, c.off));
        load(rec);
        ASSERT_EQ(run(), 0) << report;
        const double quotient = (D - 1647) / (27900.0 / lead_x[0].fscale);
        std::printf("scale %.4f: fitted %.7f (error %+.2e), D %d, nframe %d, quotient %.3f\n", c.s,
                    lead_x[0].fscale, lead_x[0].fscale - c.s, D, nframe, quotient);
        EXPECT_EQ(nframe, 715);
        EXPECT_EQ(nblock, 714);
    }
}

} // namespace
} // namespace tolvane

namespace tolvane {
namespace {

// The receiver itself on recordings that end in the acquisition stage: exact report tail,
// message and exit value.
TEST(AcquisitionRun, EndsWithTheStatusOfTheStage) {
    struct Case {
        const char* name;
        int64_t total, lead_at, trail_at;
        int exit_code;
        const char* message;
    };
    const Case cases[] = {
        {"no leader", 50000, -1, -1, 246,
         "The leader was not found in the first half of the input file\n"},
        {"no trailer", 80000, 3000, -1, 245,
         "The trailer was not found in the last half of the input file\n"},
        {"no complete block", 40000, 2000, 30000, 247,
         "no complete code block between leader and trailer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::TempDir dir;
        const std::string path = dir.file("rec.wav");
        ASSERT_TRUE(
            tvtest::write_recording(path,
                                    tvtest::quantise(tvtest::lead_trail_recording(
                                        c.total, c.lead_at, c.trail_at, 11025.0, 1.0, 12.0)),
                                    11025));
        const tvtest::RunResult r = tvtest::run_program({TOLVANE_RX_BIN, path}, dir.path());
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_EQ(r.err, c.message);
        const size_t lead = r.out.find("\nSample index  ---------- leader");
        ASSERT_NE(lead, std::string::npos) << r.out;
        const std::string tail = r.out.substr(lead);
        if (c.lead_at < 0) {
            EXPECT_EQ(tail, kNoLeaderTable);
        } else if (c.trail_at < 0) {
            EXPECT_EQ(tail.substr(tail.size() - kNoTrailerTable.size()), kNoTrailerTable);
        } else {
            EXPECT_NE(tail.find("---------- trailer"), std::string::npos);
            EXPECT_EQ(tail.find("clock periods"), std::string::npos);
        }
        // Nothing is left behind in the working directory.
        EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"rec.wav"});
    }
}

} // namespace
} // namespace tolvane

namespace tolvane {
namespace {

// The second demodulator pass sets fc and cpb again from its own scale, with the leader's offset.
TEST(SetFcCpb, FromAGivenScale) {
    reset_run_state();
    lead_x[0].foffset = 12.5f;
    lead_x[0].fscale = 0.995f;
    ::testing::internal::CaptureStdout();
    set_fc_cpb(1.002f);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\tclock periods per block is:  27844.312\n");
    EXPECT_EQ(cpb, static_cast<float>(27900.0 / static_cast<double>(1.002f)));
    const double want[kNumSub] = {575.0, 805.0, 1035.0, 1265.0, 1495.0, 1725.0, 1955.0, 2185.0};
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_DOUBLE_EQ(fc[k], want[k] * static_cast<double>(1.002f) + 12.5) << k;
    }
    EXPECT_NEAR(fc[7], 2201.87, 1e-4);
    reset_run_state();
}

} // namespace
} // namespace tolvane
