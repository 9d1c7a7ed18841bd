// Second chances for blocks that fail, through the whole chain: mode 0 loses a block to a 200 ms
// dropout with no noise at all under --strict; by default the block is decoded again with the
// silent symbols as erasures and the file comes back exactly, the report differing from the strict
// one only on the saved block's line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN) && defined(TOLVANE_RX_BIN)

namespace {

struct Case {
    std::string label;
    std::vector<std::string> ch_args;
    std::vector<int> saved; // blocks the second chance saves (bad under --strict)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The block's line of a report (the line starting with its number, right-aligned in 3).
std::string block_line_of(const std::string& report, int b) {
    char head[8];
    std::snprintf(head, sizeof head, "%3d ", b);
    for (const std::string& l : lines_of(report))
        if (l.rfind(head, 0) == 0 && l.find("||") != std::string::npos) return l;
    return "";
}

class SecondChance : public ::testing::TestWithParam<Case> {};

TEST_P(SecondChance, SavedBlocksAndStrictRuns) {
    const Case& c = GetParam();
    tvtest::ChainCase cc;
    cc.label = c.label;
    cc.mode = 0;
    cc.body = tvtest::random_bytes(1800, 17);
    cc.ch_args = c.ch_args;
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(cc, root.path());
    ASSERT_EQ(r.tx.exit_code, 0) << r.tx.err;
    ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;

    // With the aid: every block good, the file exact, the saved blocks named in the report and
    // counted on stderr.
    const int nsaved = static_cast<int>(c.saved.size());
    EXPECT_EQ(r.rx.exit_code, 0) << r.rx.err << "\n" << r.rx.out;
    EXPECT_TRUE(tvtest::read_file(r.rx_dir + "/" + cc.name) == cc.body);
    EXPECT_NE(r.rx.out.find(tvtest::summary_line(0, 7)), std::string::npos) << r.rx.out;
    std::string want_err;
    if (nsaved == 1) want_err = "1 block saved by amplitude erasures\n";
    if (nsaved > 1) want_err = std::to_string(nsaved) + " blocks saved by amplitude erasures\n";
    want_err += "file msg.bin is complete: all 7 blocks it was built from decoded\n";
    EXPECT_EQ(tvtest::without_quality_line(r.rx.err), want_err);

    // Strict: the plain procedure, the saved blocks bad.
    const std::string strict_dir = root.path() + "/strict";
    ASSERT_EQ(::mkdir(strict_dir.c_str(), 0755), 0);
    const auto s =
        tvtest::run_program({TOLVANE_RX_BIN, "--strict", r.dir + "/rec.wav"}, strict_dir);
    EXPECT_EQ(s.exit_code, nsaved) << s.err << "\n" << s.out;
    EXPECT_NE(s.out.find(tvtest::summary_line(nsaved, 7)), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("saved"), std::string::npos);
    // The body comes back only when no block needed saving (with block 0 bad the file is not
    // even under its own name).
    bool body_back = false;
    for (const auto& f : tvtest::list_dir(strict_dir))
        body_back = body_back || tvtest::read_file(strict_dir + "/" + f) == cc.body;
    EXPECT_EQ(body_back, nsaved == 0);

    // The two reports differ on the saved blocks' lines and the bad-block count only.
    const auto a = lines_of(r.rx.out);
    const auto b = lines_of(s.out);
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    // Block 0 bad also loses the file's name from the "Decoded result" line.
    const bool header_saved = std::find(c.saved.begin(), c.saved.end(), 0) != c.saved.end();
    EXPECT_EQ(differing, nsaved == 0 ? 0 : nsaved + 1 + (header_saved ? 1 : 0));
    for (int blk : c.saved) {
        SCOPED_TRACE(blk);
        const std::string saved = block_line_of(r.rx.out, blk);
        const std::string bad = block_line_of(s.out, blk);
        // "...   +  saved: N amplitude erasures", N within the room mode 0 leaves (32 - 4).
        const std::string flag = "   +  saved: ";
        const std::string tail = " amplitude erasures";
        const size_t at = saved.find(flag);
        ASSERT_NE(at, std::string::npos) << saved;
        ASSERT_GT(saved.size(), tail.size());
        EXPECT_EQ(saved.substr(saved.size() - tail.size()), tail) << saved;
        const int n = std::stoi(saved.substr(at + flag.size()));
        EXPECT_GE(n, 24) << saved;
        EXPECT_LE(n, 28) << saved;
        ASSERT_GE(bad.size(), 4u);
        // Bad, or bad with a message (a symbol no file byte can have).
        EXPECT_TRUE(bad.substr(bad.size() - 4) == "   -" || bad.substr(bad.size() - 4) == "   *")
            << bad;
        // The decisions are the first attempt's: the counts up to the outer-code column agree.
        EXPECT_EQ(saved.substr(0, 36), bad.substr(0, 36));
    }
}

// A dropout over block data, away from the framing sequences, wipes about 26 symbols: more than
// the 16 errors mode 0 corrects. Clicks at 20 dB: recovered without any block needing a second
// chance, so both runs agree.
INSTANTIATE_TEST_SUITE_P(
    E2E, SecondChance,
    ::testing::Values(
        Case{"dropout_in_block_1", {"--dropout", "5.5:200"}, {1}},
        Case{
            "dropouts_in_blocks_0_and_3", {"--dropout", "2.5:200", "--dropout", "9.0:200"}, {0, 3}},
        Case{"clicks_5_a_second_snr20", {"--clicks", "5", "--snr", "20", "--seed", "1"}, {}}),
    [](const auto& info) { return info.param.label; });

} // namespace

#endif
