// The leader and trailer search stage on synthetic recordings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/lead_trail_internal.h"
#include "acquisition/tone_fit.h"
#include "input/recording.h"
#include "output/sink.h"
#include "report/status.h"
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

// The stage's result is the library's tolvane::Acquisition; the fixture keeps the name of the
// tests.
using AcqResult = ::tolvane::Acquisition;

class Acquisition : public ::testing::Test {
  protected:
    // The recording and the spectral tables of its sample period, as start-up makes them.
    void load(const std::vector<int16_t>& s, double rate = 11025.0) {
        rec = Recording::from_samples(s.data(), static_cast<int64_t>(s.size()), 1.0 / rate);
        tables = make_spectral_tables(rec.t_step());
    }
    // Runs the stage, then (after success) plans the sub-carriers and prints the block length as
    // the driver does next, capturing the report.
    int run() {
        StringSink out, messages;
        Reporter rep(out, messages);
        const int rc = acquire_leader_trailer(rec, tables, rep, acq);
        if (rc == 0) {
            plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
            print_block_length(rep, plan.cpb);
        }
        report = out.text();
        EXPECT_EQ(messages.text(), "");
        return rc;
    }
    // A transmission of nb blocks with a prefix of silence, at scale s and offset off.
    std::vector<double> transmission(int nb, int64_t prefix, double s, double off,
                                     double rate = 11025.0) {
        const int64_t d = static_cast<int64_t>(std::llround(lead_to_trail(nb) / s));
        const int64_t total = prefix + d + tvtest::kTrailerLen + 600;
        return tvtest::lead_trail_recording(total, prefix, prefix + d, rate, s, off);
    }

    Recording rec;
    SpectralTables tables;
    AcqResult acq;
    SubcarrierPlan plan;
    std::string report;
};

TEST_F(Acquisition, FindsLeaderAndTrailerWithOffsetAndScale) {
    const double s = 1.003, off = 37.0;
    load(tvtest::quantise(transmission(2, 3000, s, off)));
    ASSERT_EQ(run(), 0) << report;
    std::printf("%s", report.c_str());
    std::printf("leader fit: offset error %+.4f Hz, scale error %+.3e\n", acq.leader.foffset - off,
                acq.leader.fscale - s);
    EXPECT_EQ(acq.lt_found, 3);
    EXPECT_NEAR(acq.leader.foffset, off, 0.2);
    EXPECT_NEAR(acq.leader.fscale, s, 1e-4);
    EXPECT_EQ(acq.nframe, 3);
    EXPECT_EQ(acq.nblock, 2);
    EXPECT_EQ(plan.cpb, static_cast<float>(27900.0 / acq.leader.fscale));
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_DOUBLE_EQ(plan.fc[k], pm_nom_ctr[k] * static_cast<double>(acq.leader.fscale) +
                                         acq.leader.foffset);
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
                    c.seed, acq.leader.foffset - c.off, acq.leader.fscale - c.s,
                    acq.trailer.foffset - c.off);
        EXPECT_NEAR(acq.leader.foffset, c.off, 0.5) << c.seed;
        EXPECT_NEAR(acq.leader.fscale, c.s, 2e-4) << c.seed;
        EXPECT_EQ(acq.nframe, 3) << c.seed;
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
        EXPECT_NEAR(acq.leader.foffset, c.off, 0.3);
        EXPECT_NEAR(acq.leader.fscale, c.s, 2e-4);
        EXPECT_EQ(acq.nframe, c.nb + 1);
        EXPECT_EQ(acq.nblock, c.nb);
        EXPECT_EQ(acq.D, acq.trailer.samp_idx - acq.leader.samp_idx);
        const double dr = (static_cast<double>(acq.trailer.foffset) - acq.leader.foffset) /
                          (static_cast<double>(acq.D) * rec.t_period());
        EXPECT_DOUBLE_EQ(acq.drift_rate, dr);
        EXPECT_DOUBLE_EQ(acq.ph_acc, 6.283185307179586 * dr * rec.t_period() * rec.t_period());
        EXPECT_DOUBLE_EQ(acq.ph_acc_half, acq.ph_acc / 2);
        EXPECT_EQ(acq.nframe,
                  static_cast<int32_t>(std::ceil((acq.D - 1647) / (27900.0 / acq.leader.fscale))));
        // A leader whose best step lies before sample 1536 is stored at sample index 0.
        if (c.prefix < 1000) {
            EXPECT_EQ(acq.leader.samp_idx, 0);
        }
        char line[64];
        std::snprintf(line, sizeof line, "\tclock periods per block is: %10.3f\n",
                      static_cast<double>(27900.0f / acq.leader.fscale));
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
        EXPECT_EQ(acq.leader.fscale, 0.99f);
        EXPECT_EQ(acq.nframe, 0);
        EXPECT_EQ(acq.nblock, 0);
    }
}

TEST_F(Acquisition, LeaderWithoutTrailer) {
    load(tvtest::quantise(tvtest::lead_trail_recording(90000, 2000, -1, 11025.0, 1.0, 20.0)));
    EXPECT_EQ(run(), kStatusNoTrailer);
    EXPECT_EQ(report, table("leader", acq.leader) + kNoTrailerTable);
    EXPECT_EQ(acq.leader.mode, 0);
    EXPECT_NEAR(acq.leader.foffset, 20.0, 0.2);
    EXPECT_EQ(acq.nframe, 0);
    EXPECT_EQ(acq.nblock, 0);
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
        EXPECT_EQ(acq.lt_found, 3);
        EXPECT_EQ(report, table("leader", acq.leader) + table("trailer", acq.trailer));
        EXPECT_LT(acq.nframe, 2);
        EXPECT_EQ(acq.drift_rate, 0.0);
        EXPECT_EQ(acq.nblock, 0);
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
    EXPECT_EQ(acq.leader.mode, 0);
    EXPECT_EQ(acq.leader.lt_state, 1);
    // The last step visited is 89250, whose fine window starts at 87714.
    EXPECT_EQ(acq.leader.samp_idx, 87714);
    EXPECT_EQ(report, table("leader", acq.leader));

    x.push_back(0.0);
    load(tvtest::quantise(x));
    EXPECT_EQ(run(), kStatusNoLeader);
    EXPECT_EQ(report, kNoLeaderTable);

    // The scan stops at the first step at or past the halved limit 50000: a leader whose fine
    // window starts at the last step below it, 49500, is detected there and still rising, as at
    // the full limit above (any later step would store another fit or complete the search).
    tvtest::mix_into(x, 49500 - 1536, tvtest::tone_burst(tvtest::kLeaderLen, 11025.0, 1.0, 0.0));
    load(tvtest::quantise(x));
    ASSERT_EQ(x.size(), 100001u);
    EXPECT_EQ(run(), kStatusNoLeader);
    EXPECT_EQ(acq.leader.mode, 0);
    EXPECT_EQ(acq.leader.lt_state, 1);
    EXPECT_EQ(acq.leader.samp_idx, 47964);
    EXPECT_EQ(report, table("leader", acq.leader));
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
        uint8_t found = 0;
        const int32_t kept[6] = {0, 2, 4, 7, 9, 11};
        for (size_t i = 0; i < c.q.size(); ++i) {
            if (c.q[i] == -1) {
                lt_burst_lost(r, 2, found);
            } else if (c.q[i] >= 0) {
                // Step i measures offset i Hz, so the stored fit tells which step it came from.
                for (int t = 0; t < 6; ++t) {
                    r.pk_freq[t] = static_cast<float>(pm_nom_lt[kept[t]] + static_cast<double>(i));
                }
                lt_update(r, kept, 6, c.q[i], static_cast<int32_t>(1000 * i), 2, found);
            }
            EXPECT_EQ(r.lt_state, c.states[i]) << "step " << i;
        }
        EXPECT_EQ(found, c.complete ? 2 : 0);
        if (c.stored_step < 0) continue;
        EXPECT_EQ(r.mode, 0);
        EXPECT_EQ(r.samp_idx, 1000 * c.stored_step);
        EXPECT_EQ(r.r53, c.q[static_cast<size_t>(c.stored_step)]);
        EXPECT_NEAR(r.foffset, c.stored_step, 1e-3);
        EXPECT_NEAR(r.fscale, 1.0, 1e-6);
        EXPECT_EQ(r.nmatch, 6);
        for (int t = 0; t < 6; ++t) EXPECT_EQ(r.match_tone[t], kept[t]);
    }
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

// The expected fine bins of the leader's tones at every step of the forward scan where the coarse
// correlation detects the burst, computed as the leader scan does from the best shift.
std::vector<std::array<int, kNumTones>> coarse_detections(const Recording& rec,
                                                          const SpectralTables& t) {
    constexpr int kFirstBin = 27;  // the correlation starts at this bin of the coarse row
    constexpr int kZeroShift = 20; // the shift that aligns the reference with bin 47
    std::vector<std::array<int, kNumTones>> out;
    SpectrumWork w;
    std::vector<float> row(kFftNW);
    for (int64_t sidx = 0; sidx < leader_scan_limit(rec.nsamp()); sidx += sstepW) {
        EXPECT_GE(coarse_spectrum(rec, t, w, static_cast<int>(sidx), t.win_flg), 0);
        linear_magnitudes(w.outr.data(), w.outi.data(), row.data(), kFftNW);
        int shift = -1;
        if (!burst_detected(
                best_shift_correlation(trail_spec_nom, row.data() + kFirstBin, 168, 37, &shift)))
            continue;
        const double base =
            static_cast<double>(shift - kZeroShift) * static_cast<float>(t.f_stepdW);
        std::array<int, kNumTones> ex{};
        for (int k = 0; k < kNumTones; ++k) {
            ex[k] = static_cast<int>(
                std::floor((base + pm_nom_lt[k]) / static_cast<float>(t.f_stepd) + 0.5));
        }
        out.push_back(ex);
    }
    return out;
}

// Rates at both ends of the accepted range. The samples are those of an 11025 Hz transmission
// 150 Hz low, so the coarse detection still sees the burst, but the expected fine bins fall
// outside the spectrum row (checked here at every step that detects it): the stage must read only
// inside it (sanitizer build).
TEST_F(Acquisition, ExtremeRatesStayInsideTheRows) {
    for (const double rate : {2000.0, 100000.0}) {
        SCOPED_TRACE(rate);
        load(tvtest::quantise(transmission(2, 3000, 1.0, -150.0)), rate);
        const int rc = run();
        EXPECT_TRUE(rc == 0 || rc == kStatusNoBlock || rc == kStatusNoLeader ||
                    rc == kStatusNoTrailer)
            << rc;
        const std::vector<std::array<int, kNumTones>> bins = coarse_detections(rec, tables);
        ASSERT_FALSE(bins.empty());
        for (const auto& ex : bins) {
            if (rate < 11025.0) {
                EXPECT_GT(ex[11] + 15, kFftN - 1);
            } else {
                EXPECT_LT(ex[0] - 15, 0);
            }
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
            const double eo = acq.leader.foffset - off, es = acq.leader.fscale - s;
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
        const double quotient = (acq.D - 1647) / (27900.0 / acq.leader.fscale);
        std::printf("scale %.4f: fitted %.7f (error %+.2e), D %d, nframe %d, quotient %.3f\n", c.s,
                    acq.leader.fscale, acq.leader.fscale - c.s, acq.D, acq.nframe, quotient);
        EXPECT_EQ(acq.nframe, 715);
        EXPECT_EQ(acq.nblock, 714);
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
         "The leader was not found in the first half of the input file\n"
         "no leader tones in the first 2.3 s of 4.5 s; is this a recording of a transmission?\n"},
        {"no trailer", 80000, 3000, -1, 245,
         "The trailer was not found in the last half of the input file\n"
         "no trailer tones in the last 3.6 s of 7.3 s; did the recording stop before the "
         "transmission ended?\n"},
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

// The second demodulator pass plans the sub-carriers again from its own scale, with the leader's
// offset, and prints the new block length.
TEST(PlanSubcarriers, FromAGivenScale) {
    const float offset = 12.5f;
    StringSink out, messages;
    Reporter rep(out, messages);
    const SubcarrierPlan plan = plan_subcarriers(1.002f, offset);
    print_block_length(rep, plan.cpb);
    EXPECT_EQ(out.text(), "\tclock periods per block is:  27844.312\n");
    EXPECT_EQ(messages.text(), "");
    EXPECT_EQ(plan.cpb, static_cast<float>(27900.0 / static_cast<double>(1.002f)));
    const double want[kNumSub] = {575.0, 805.0, 1035.0, 1265.0, 1495.0, 1725.0, 1955.0, 2185.0};
    for (int k = 0; k < kNumSub; ++k) {
        EXPECT_DOUBLE_EQ(plan.fc[k], want[k] * static_cast<double>(1.002f) + 12.5) << k;
    }
    EXPECT_NEAR(plan.fc[7], 2201.87, 1e-4);
}

} // namespace
} // namespace tolvane
