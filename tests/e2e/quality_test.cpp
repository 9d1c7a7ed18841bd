// The receiver's SNR estimate against the channel simulator's --snr: transmitter, white noise at a
// known SNR, receiver; the quality line on standard error and the JSON summary.
#include <gtest/gtest.h>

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
    // The quality line comes just before the final line, which stays last.
    const size_t q_at = r.rx.err.find("signal quality: SNR ");
    ASSERT_NE(q_at, std::string::npos);
    const size_t q_end = r.rx.err.find('\n', q_at);
    EXPECT_EQ(r.rx.err.find("\nfile msg.bin is "), q_end) << r.rx.err;
    EXPECT_EQ(r.rx.err.find('\n', q_end + 1), r.rx.err.size() - 1);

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
}

INSTANTIATE_TEST_SUITE_P(Snr, QualityRoundTrip,
                         ::testing::Values(QualityCase{5, 1}, QualityCase{10, 2},
                                           QualityCase{15, 3}, QualityCase{20, 1},
                                           QualityCase{25, 2}, QualityCase{30, 3}),
                         [](const auto& i) {
                             return "snr" + std::to_string(static_cast<int>(i.param.snr));
                         });

// A run that ends before the block stage has no quality figure.
TEST(Quality, NoFigureWithoutBlocks) {
    tvtest::TempDir dir;
    const std::string silence(44 + 2 * 11025 * 4, '\0');
    tvtest::write_file(dir.file("quiet.raw"), silence);
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "--json", "s.json", dir.file("quiet.raw")}, dir.path());
    EXPECT_EQ(r.err.find("signal quality"), std::string::npos) << r.err;
    const auto s = nlohmann::json::parse(tvtest::read_file(dir.file("s.json")));
    EXPECT_TRUE(s["quality"].is_null());
}

} // namespace
