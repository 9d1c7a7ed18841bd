// A listening session in the process: input the source lost is listened to as silence, so that
// the transmission keeps its timing and decodes from the section a recording with that silence
// would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/scan.h"
#include "listen/session.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "spectral/spectra.h"
#include "tests/common/listen_stream.h"
#include "tests/common/test_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

TEST(ListenConcurrency, LostInputIsSaidAndHeardAsSilence) {
    tvtest::TempDir dir;
    const auto st = tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(),
                                               {{0, "gap.bin", 1500, 4, -1}}, 2.0, 0.0, 2.0, 20.0);
    // 1500 samples lost inside block 1.
    const int64_t cut = 2 * 11025 + 5513 + 6331 + 27900 + 9000, lost = 1500;
    std::vector<int16_t> heard = st.samples;
    std::fill(heard.begin() + cut, heard.begin() + cut + lost, int16_t{0});

    tolvane::StringSink report, messages;
    tolvane::OutputDir out(dir.path());
    tolvane::ListenOptions opt;
    opt.decode.threads = 2;
    tolvane::DecodeOutcome o;
    {
        tolvane::ListenSession session(opt, report, messages, out);
        session.feed(st.samples.data(), static_cast<size_t>(cut));
        session.lost(lost);
        session.feed(st.samples.data() + cut + lost,
                     st.samples.size() - static_cast<size_t>(cut) - static_cast<size_t>(lost));
        EXPECT_EQ(session.listener().position(), static_cast<int64_t>(st.samples.size()));
        o = session.finish("");
    }
    const std::string& m = messages.text();
    EXPECT_NE(m.find("input fell behind at " + tolvane::stream_time(cut) +
                     ": 1500 samples lost (replaced by silence)\n"),
              std::string::npos)
        << m;
    ASSERT_EQ(o.transmissions.size(), 1u) << m;
    EXPECT_EQ(o.exit_value, 0) << m;
    EXPECT_EQ(tvtest::read_file(dir.file("gap.bin")), st.bodies[0]);
    // The section of the stream with the silence in it, as the scan finds it.
    const auto rec = tolvane::Recording::from_samples(
        heard.data(), static_cast<int64_t>(heard.size()), 1.0 / 11025);
    const auto sections =
        tolvane::find_transmissions(rec, tolvane::make_spectral_tables(rec.t_step()));
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(o.transmissions[0].first_sample, sections[0].first);
    EXPECT_EQ(o.transmissions[0].last_sample, sections[0].first + sections[0].count - 1);
    EXPECT_NE(m.find("1 transmission: 1 intact, 0 damaged"), std::string::npos) << m;
}

} // namespace

#endif
