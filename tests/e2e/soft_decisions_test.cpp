// Soft decisions through the whole chain: mode 0 in white noise near its limit loses blocks under
// --strict that the defaults decode from soft decisions; every block the defaults count good holds
// the bytes sent, and the two reports differ only on the saved blocks' lines and the count.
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
    std::vector<int> saved; // blocks saved by soft decisions (bad under --strict)
    std::vector<int> bad;   // blocks bad with the defaults too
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

std::string block_line_of(const std::string& report, int b) {
    char head[8];
    std::snprintf(head, sizeof head, "%3d ", b);
    for (const std::string& l : lines_of(report))
        if (l.rfind(head, 0) == 0 && l.find("||") != std::string::npos) return l;
    return "";
}

bool contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

class SoftDecisions : public ::testing::TestWithParam<Case> {};

TEST_P(SoftDecisions, SavedBlocksAndStrictRuns) {
    const Case& c = GetParam();
    constexpr int kBlocks = 6;       // 1500 bytes in mode 0
    constexpr int kFirstBytes = 262; // block 0 carries the header
    constexpr int kBlockBytes = 274;
    tvtest::ChainCase cc;
    cc.label = c.label;
    cc.mode = 0;
    cc.body = tvtest::random_bytes(1500, 7);
    cc.ch_args = c.ch_args;
    tvtest::TempDir root;
    const auto r = tvtest::run_chain(cc, root.path());
    ASSERT_EQ(r.tx.exit_code, 0) << r.tx.err;
    ASSERT_EQ(r.ch.exit_code, 0) << r.ch.err;

    const int nsaved = static_cast<int>(c.saved.size());
    const int nbad = static_cast<int>(c.bad.size());
    // Defaults: the saved blocks named and counted, the file's bytes right outside the bad blocks.
    EXPECT_EQ(r.rx.exit_code, nbad) << r.rx.err << "\n" << r.rx.out;
    EXPECT_NE(r.rx.out.find(tvtest::summary_line(nbad, kBlocks)), std::string::npos) << r.rx.out;
    EXPECT_NE(r.rx.err.find(std::to_string(nsaved) +
                            (nsaved == 1 ? " block saved" : " blocks saved") +
                            " by soft decisions\n"),
              std::string::npos)
        << r.rx.err;
    const std::string got = tvtest::read_file(r.rx_dir + "/" + cc.name);
    ASSERT_EQ(got.size(), cc.body.size());
    for (int b = 0; b < kBlocks; ++b) {
        if (contains(c.bad, b)) continue;
        SCOPED_TRACE(b);
        const size_t from = b == 0 ? 0 : static_cast<size_t>(kFirstBytes + (b - 1) * kBlockBytes);
        const size_t to =
            std::min(cc.body.size(), static_cast<size_t>(kFirstBytes + b * kBlockBytes));
        EXPECT_EQ(got.substr(from, to - from), cc.body.substr(from, to - from));
    }

    // Strict: the plain procedure, the saved blocks bad, no word of soft decisions.
    const std::string strict_dir = root.path() + "/strict";
    ASSERT_EQ(::mkdir(strict_dir.c_str(), 0755), 0);
    const auto s =
        tvtest::run_program({TOLVANE_RX_BIN, "--strict", r.dir + "/rec.wav"}, strict_dir);
    EXPECT_EQ(s.exit_code, nbad + nsaved) << s.err << "\n" << s.out;
    EXPECT_NE(s.out.find(tvtest::summary_line(nbad + nsaved, kBlocks)), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("soft decisions"), std::string::npos);
    EXPECT_EQ(s.err.find("soft decisions"), std::string::npos);

    // The reports differ on the saved blocks' lines and the count only.
    const auto a = lines_of(r.rx.out);
    const auto b = lines_of(s.out);
    ASSERT_EQ(a.size(), b.size());
    int differing = 0;
    for (size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
    EXPECT_EQ(differing, nsaved + 1);
    for (int blk : c.saved) {
        SCOPED_TRACE(blk);
        const std::string saved = block_line_of(r.rx.out, blk);
        const std::string bad = block_line_of(s.out, blk);
        EXPECT_NE(saved.find("   +  saved: soft decisions, "), std::string::npos) << saved;
        ASSERT_GE(bad.size(), 4u);
        EXPECT_TRUE(bad.substr(bad.size() - 4) == "   -" || bad.substr(bad.size() - 4) == "   *")
            << bad;
        // The plain decisions' counts up to the outer-code column agree.
        EXPECT_EQ(saved.substr(0, 36), bad.substr(0, 36));
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, SoftDecisions,
    ::testing::Values(Case{"snr5_seed8", {"--snr", "5", "--seed", "8"}, {4}, {}},
                      Case{"snr4p8_seed6", {"--snr", "4.8", "--seed", "6"}, {2, 3, 4}, {}}),
    [](const auto& info) { return info.param.label; });

} // namespace

#endif
