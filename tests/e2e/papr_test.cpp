// Peak-limited transmissions (--papr): files come back exactly through noise in every mode (their
// fingerprints are checked with the clean ones in fingerprint_test.cpp).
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

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

using namespace tolvane;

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
    // The one message: the file is intact, built from all its blocks.
    const std::string err = tvtest::without_quality_line(r.rx.err);
    EXPECT_EQ(err.rfind("file msg.bin is complete: all ", 0), 0u) << err;
    const std::string tail = " blocks it was built from decoded\n";
    EXPECT_TRUE(err.size() > tail.size() &&
                err.compare(err.size() - tail.size(), tail.size(), tail) == 0 &&
                std::count(err.begin(), err.end(), '\n') == 1)
        << err;
    EXPECT_TRUE(tvtest::read_file(r.rx_dir + "/" + c.name) == c.body);
}

INSTANTIATE_TEST_SUITE_P(Modes, PaprRoundTrip, ::testing::Values(0, 1, 2, 3));

} // namespace

#endif
