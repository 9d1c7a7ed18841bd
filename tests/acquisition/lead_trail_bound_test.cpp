// A leader and a trailer farther apart than the longest transmission are not one transmission:
// the acquisition stage refuses them with status 17 before anything is sized by their distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/lead_trail.h"
#include "acquisition/lead_trail_internal.h"
#include "driver/decoder.h"
#include "input/recording.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "report/status.h"
#include "spectral/spectra.h"
#include "tests/common/acq_signal.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

// Silence with a leader burst at `lead_at` and a trailer burst at `lead_at + d`, at frequency
// scale s; built in 16 bits so that an hour of it stays small.
std::vector<int16_t> bursts_apart(int64_t lead_at, int64_t d, double s) {
    std::vector<int16_t> rec(static_cast<size_t>(lead_at + d + tvtest::kTrailerLen + 600), 0);
    auto put = [&](int64_t at, int64_t len) {
        const std::vector<int16_t> q = tvtest::quantise(tvtest::tone_burst(len, 11025.0, s, 0.0));
        for (size_t i = 0; i < q.size(); ++i) rec[static_cast<size_t>(at) + i] = q[i];
    };
    put(lead_at, tvtest::kLeaderLen);
    put(lead_at + d, tvtest::kTrailerLen);
    return rec;
}

// Leader start to trailer start in our transmitter's timeline, nb blocks at scale 1.
int64_t lead_to_trail(int nb) {
    return 8286 + 27900 * static_cast<int64_t>(nb);
}

// The longest transmission (1000 blocks: the transmitter's most padding; the largest file takes
// 714 in mode 3) at the lowest frequency scale is accepted; a distance one block beyond the bound,
// or an hour, is refused after both tables with a report line giving the distance.
TEST(LeadTrailBound, AcceptsTheLongestRefusesBeyond) {
    struct Case {
        const char* label;
        int64_t d;
        double scale;
        int status;
    };
    const Case cases[] = {
        {"1000 blocks at scale 0.99", std::llround(lead_to_trail(1000) / 0.99), 0.99, 0},
        {"one block beyond", max_lead_to_trail() + 27900, 1.0, kStatusTooFarApart},
        {"an hour", 3600 * 11025, 1.0, kStatusTooFarApart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<int16_t> x = bursts_apart(3000, c.d, c.scale);
        const Recording rec =
            Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), 1.0 / 11025.0);
        const SpectralTables tables = make_spectral_tables(rec.t_step());
        StringSink out, messages;
        Reporter rep(out, messages);
        Acquisition acq;
        ASSERT_EQ(acquire_leader_trailer(rec, tables, rep, acq), c.status) << out.text();
        EXPECT_EQ(acq.lt_found, 3);
        EXPECT_NEAR(acq.D, c.d, 3000);
        EXPECT_EQ(messages.text(), "");
        const std::string line = "\tleader and trailer are " + std::to_string(acq.D) +
                                 " samples apart; a transmission spans at most 28218370\n";
        if (c.status == 0) {
            EXPECT_EQ(acq.nframe, 1001);
            EXPECT_EQ(out.text().find("samples apart"), std::string::npos);
        } else {
            EXPECT_EQ(acq.nframe, 0);
            EXPECT_EQ(acq.nblock, 0);
            ASSERT_GE(out.text().size(), line.size());
            EXPECT_EQ(out.text().substr(out.text().size() - line.size()), line);
        }
    }
}

// Through the library: an hour of silence between a leader and a trailer ends with status 17 and
// its message, no block count, nothing written.
TEST(LeadTrailBound, LibraryRunEndsWithTheStatus) {
    const std::vector<int16_t> x = bursts_apart(2000, 3600 * 11025, 1.0);
    tvtest::TempDir dir;
    const OutputDir out(dir.path());
    const DecodeOutcome o =
        decode_samples(x.data(), static_cast<int64_t>(x.size()), "hour.wav", DecodeOptions{}, out);
    EXPECT_EQ(o.status, kStatusTooFarApart);
    EXPECT_EQ(o.exit_value, -17);
    EXPECT_EQ(o.blocks, 0);
    EXPECT_EQ(o.messages,
              "leader and trailer are farther apart than the longest possible transmission\n");
    EXPECT_NE(o.report.find("samples apart; a transmission spans at most 28218370\n"),
              std::string::npos);
    EXPECT_EQ(o.report.find("clock periods per block"), std::string::npos);
    EXPECT_TRUE(tvtest::list_dir(dir.path()).empty());
}

} // namespace
} // namespace tolvane
