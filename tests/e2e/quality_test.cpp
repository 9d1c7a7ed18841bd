// The receiver's SNR estimate against the channel simulator's --snr: transmitter, white noise at a
// known SNR, receiver; the quality line on standard error and the JSON summary. The estimate where
// re-timed blocks were read (a recording decoded at a rate it was not made at), and the audio level
// line: peak, RMS and the samples clipped, against the recording's own samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_util.h"

namespace {

struct QualityCase {
    double snr;
    int seed;
};

class QualityRoundTrip : public ::testing::TestWithParam<QualityCase> {};

// The number after "SNR about " in the quality line, NaN without it.
double snr_in(const std::string& err) {
    const std::string head = "signal quality: SNR about ";
    const size_t at = err.find(head);
    return at == std::string::npos ? std::nan("") : std::atof(err.c_str() + at + head.size());
}

// bench/quality measured the estimate within -0.1 .. +0.95 dB of --snr from 6 to 30 dB (mode 0,
// 4 seeds; mode 3, 3 seeds), and +0.2 .. +0.7 dB at 5 dB: 1 dB holds every point with its worst
// seen error.
constexpr double kTolerance = 1.0;

TEST_P(QualityRoundTrip, EstimateIsNearTheChannelSnr) {
    const QualityCase q = GetParam();
    tvtest::ChainCase c;
    c.body = tvtest::random_bytes(1800, 11);
    char snr[16];
    std::snprintf(snr, sizeof snr, "%g", q.snr);
    c.ch_args = {"--snr", snr, "--seed", std::to_string(q.seed)};
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(c, root.path());
    ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;
    const double est = snr_in(r.rx.err);
    EXPECT_NEAR(est, q.snr, kTolerance) << r.rx.err;
    // The quality line, then the level line and the one-line summary, just before the final line,
    // which stays last.
    const size_t q_at = r.rx.err.find("signal quality: SNR ");
    ASSERT_NE(q_at, std::string::npos);
    const size_t q_end = r.rx.err.find('\n', q_at);
    EXPECT_EQ(r.rx.err.find("\naudio level: "), q_end) << r.rx.err;
    const size_t l_end = r.rx.err.find('\n', q_end + 1);
    EXPECT_EQ(r.rx.err.find("\nlevel "), l_end) << r.rx.err;
    const size_t s_end = r.rx.err.find('\n', l_end + 1);
    EXPECT_EQ(r.rx.err.find("\nfile msg.bin is "), s_end) << r.rx.err;
    EXPECT_EQ(r.rx.err.find('\n', s_end + 1), r.rx.err.size() - 1);

    // The JSON summary carries the same estimate, per sub-carrier as well.
    const auto j = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "-o", "j", "--json", "s.json", root.path() + "/rec.wav"},
        root.path());
    const auto s = nlohmann::json::parse(tvtest::read_file(root.path() + "/s.json"));
    ASSERT_TRUE(s["quality"].is_object()) << s.dump();
    EXPECT_NEAR(s["quality"]["snr_db"].get<double>(), est, 0.05);
    const auto subs = s["quality"]["subcarrier_snr_db"].get<std::vector<double>>();
    ASSERT_EQ(subs.size(), 8u);
    const int weakest = s["quality"]["weakest_subcarrier"].get<int>();
    for (double v : subs) EXPECT_GE(v, subs[static_cast<size_t>(weakest)]);
    // The whole is the mean of the sub-carriers' figures.
    double mean = 0.0;
    for (double v : subs) mean += v / 8.0;
    EXPECT_NEAR(s["quality"]["snr_db"].get<double>(), mean, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Snr, QualityRoundTrip,
                         ::testing::Values(QualityCase{5, 1}, QualityCase{10, 2},
                                           QualityCase{15, 3}, QualityCase{20, 1},
                                           QualityCase{25, 2}, QualityCase{30, 3}),
                         [](const auto& i) {
                             return "snr" + std::to_string(static_cast<int>(i.param.snr));
                         });

// A clean recording made at 11025 Hz decoded as if it were at 11000 Hz: the block length the
// receiver expects is 0.23 % off, its framing search finds one framing sequence, and the blocks
// decode only from the re-timed positions. Measured at the slots the framing search left, the
// levels read about 14 dB; where the blocks were read, above 28 dB (the rate's own error in the
// demodulator leaves it below the 38-39 dB clean recordings give at their own rate).
TEST(Quality, MeasuredWhereReTimedBlocksWereRead) {
    tvtest::TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("msg.bin"), tvtest::random_bytes(1200, 13)));
    const auto tx = tvtest::run_program({TOLVANE_TX_BIN, "--mode", "1", "--name", "msg.bin",
                                         dir.file("msg.bin"), dir.file("rec.wav")},
                                        dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "-o", "out", "--json", "s.json", dir.file("rec.wav"), "11000"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("block 0 decoded again with re-timed framing positions"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("file msg.bin is complete"), std::string::npos) << r.err;
    const double est = snr_in(r.err);
    EXPECT_GT(est, 28.0) << r.err;
    const auto s = nlohmann::json::parse(tvtest::read_file(dir.file("s.json")));
    for (double v : s["quality"]["subcarrier_snr_db"].get<std::vector<double>>())
        EXPECT_GT(v, 25.0) << s.dump();
}

// The level of a recording's samples as the receiver should say it: peak and RMS relative to full
// scale (32768), and the samples at full scale (+-32767 or beyond).
struct Level {
    int64_t n = 0, clipped = 0;
    int32_t peak = 0;
    double rms = 0.0;
};
Level level_of(const std::string& wav) {
    Level l;
    double squares = 0.0;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        const auto lo = static_cast<uint8_t>(wav[i]);
        const auto hi = static_cast<uint8_t>(wav[i + 1]);
        const int32_t m = std::abs(static_cast<int32_t>(static_cast<int16_t>(lo | (hi << 8))));
        l.peak = std::max(l.peak, m);
        squares += static_cast<double>(m) * m;
        l.clipped += m >= 32767;
        ++l.n;
    }
    l.rms = std::sqrt(squares / static_cast<double>(l.n));
    return l;
}

struct LevelCase {
    const char* label;
    const char* gain; // the channel's --gain, dB
    bool clips;       // the gain drives samples past 16 bits
};

class AudioLevelLine : public ::testing::TestWithParam<LevelCase> {};

TEST_P(AudioLevelLine, SaysPeakRmsAndTheSamplesClipped) {
    const LevelCase c = GetParam();
    tvtest::ChainCase cc;
    cc.mode = 1;
    cc.body = tvtest::random_bytes(900, 21);
    cc.ch_args = {"--gain", c.gain};
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(cc, root.path());
    ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;
    ASSERT_EQ(r.rx.exit_code, 0) << r.rx.err;
    const Level l = level_of(tvtest::read_file(root.path() + "/rec.wav"));
    EXPECT_EQ(l.clipped > 0, c.clips) << l.clipped;
    char want[160];
    std::snprintf(want, sizeof want, "\naudio level: peak %.1f dBFS, RMS %.1f dBFS; ",
                  20.0 * std::log10(l.peak / 32768.0), 20.0 * std::log10(l.rms / 32768.0));
    const std::string tail = l.clipped == 0 ? std::string("no samples clipped")
                                            : std::to_string(l.clipped) + " samples clipped";
    EXPECT_NE(r.rx.err.find(want + tail + "\n"), std::string::npos) << r.rx.err;

    const auto j = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "-o", "j", "--json", "s.json", root.path() + "/rec.wav"},
        root.path());
    const auto s = nlohmann::json::parse(tvtest::read_file(root.path() + "/s.json"));
    ASSERT_TRUE(s["audio_level"].is_object()) << s.dump();
    EXPECT_EQ(s["audio_level"]["samples"].get<int64_t>(), l.n);
    EXPECT_EQ(s["audio_level"]["clipped_samples"].get<int64_t>(), l.clipped);
    EXPECT_NEAR(s["audio_level"]["peak_dbfs"].get<double>(), 20.0 * std::log10(l.peak / 32768.0),
                1e-9);
    EXPECT_NEAR(s["audio_level"]["rms_dbfs"].get<double>(), 20.0 * std::log10(l.rms / 32768.0),
                1e-9);
}

INSTANTIATE_TEST_SUITE_P(Gain, AudioLevelLine,
                         ::testing::Values(LevelCase{"as_sent", "0", false},
                                           LevelCase{"amplified_10_db", "10", true}),
                         [](const auto& i) { return std::string(i.param.label); });

// A run that ends before the block stage has no quality figure.
TEST(Quality, NoFigureWithoutBlocks) {
    tvtest::TempDir dir;
    const std::string silence(44 + 2 * 11025 * 4, '\0');
    tvtest::write_file(dir.file("quiet.raw"), silence);
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "--json", "s.json", dir.file("quiet.raw")}, dir.path());
    EXPECT_EQ(r.err.find("signal quality"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("audio level"), std::string::npos) << r.err;
    const auto s = nlohmann::json::parse(tvtest::read_file(dir.file("s.json")));
    EXPECT_TRUE(s["quality"].is_null());
    // The samples were read: silence, no level in dB.
    ASSERT_TRUE(s["audio_level"].is_object()) << s.dump();
    EXPECT_EQ(s["audio_level"]["samples"].get<int64_t>(), 11025 * 4);
    EXPECT_TRUE(s["audio_level"]["peak_dbfs"].is_null());
    EXPECT_EQ(s["audio_level"]["clipped_samples"].get<int64_t>(), 0);
}

} // namespace
