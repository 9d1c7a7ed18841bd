// End-to-end: hostile names sent in-band, and several decodes sharing one working directory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

// Runs the transmitter and receiver as separate programs and judges the receiver by the files it
// leaves behind. The parameterised test sends one name per case through the whole chain, then
// compares the directory listing, the file's bytes and the report line with the expected local
// name. The concurrency test makes four recordings in turn, decodes them in parallel in one shared
// directory, and looks at that directory after the last decode has finished.
struct HostileName {
    const char* label;
    const char* sent;
    const char* landed; // the only file the receiver may create in its working directory
};

void PrintTo(const HostileName& h, std::ostream* os) {
    *os << h.label;
}

class Hostile : public ::testing::TestWithParam<HostileName> {};

TEST_P(Hostile, NameLandsInWorkingDirectory) {
    const auto& h = GetParam();
    tvtest::TempDir root;
    const std::string abs_target = "/tmp/abs";
    // The path lies outside the temporary directory, so a file may already be there; its absence
    // is checked at the end only if it was absent here.
    const bool abs_existed = tvtest::file_exists(abs_target);
    tvtest::ChainCase c;
    c.name = h.sent;
    c.body = tvtest::random_bytes(700, 9);
    const auto r = tvtest::run_chain(c, root.path());
    ASSERT_EQ(r.tx.exit_code, 0) << r.tx.err;
    EXPECT_EQ(r.rx.exit_code, 0) << r.rx.err;
    EXPECT_EQ(tvtest::list_dir(r.rx_dir), std::vector<std::string>{h.landed});
    EXPECT_TRUE(tvtest::read_file(r.rx_dir + "/" + h.landed) == c.body);
    // The newlines on both sides pin the whole line, so a longer name that merely contains the
    // expected one does not match.
    EXPECT_NE(r.rx.out.find(std::string("\nDecoded result is file: ") + h.landed + "\n"),
              std::string::npos);
    // Nothing appeared next to the working directory or at the absolute path.
    EXPECT_EQ(tvtest::list_dir(root.path()),
              (std::vector<std::string>{"input.bin", "rec.wav", "rx"}));
    if (!abs_existed) {
        EXPECT_FALSE(tvtest::file_exists(abs_target));
    }
}

// In "../escape" the leading dot and the slash each become an underscore while the second dot
// stays, giving "_._escape".
INSTANTIATE_TEST_SUITE_P(Chain, Hostile,
                         ::testing::Values(HostileName{"dotdot", "../escape", "_._escape"},
                                           HostileName{"absolute", "/tmp/abs", "_tmp_abs"},
                                           HostileName{"hidden", ".bashrc", "_bashrc"},
                                           HostileName{"subdir", "a/b", "a_b"}),
                         [](const auto& info) { return std::string(info.param.label); });

// Four different recordings decoded at once in one directory each recover their own file.
TEST(Concurrency, FourDecodesInOneDirectory) {
    tvtest::TempDir root;
    const std::string shared = root.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    std::vector<std::string> recs, bodies, names;
    for (int i = 0; i < 4; ++i) {
        const std::string dir = root.file("tx" + std::to_string(i));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        // Sizes 400, 700, 1000 and 1300 with seeds 40 to 43 keep the bodies distinct, so output
        // swapped between decodes shows up.
        bodies.push_back(tvtest::random_bytes(400 + 300 * i, 40u + i));
        names.push_back("file" + std::to_string(i) + ".bin");
        tvtest::write_file(dir + "/in.bin", bodies.back());
        recs.push_back(dir + "/rec.wav");
        const auto tx = tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(i), "--name",
                                             names.back(), dir + "/in.bin", recs.back()},
                                            dir);
        ASSERT_EQ(tx.exit_code, 0) << tx.err;
    }
    std::vector<std::future<tvtest::RunResult>> runs;
    for (int i = 0; i < 4; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            // The index is captured by value because the loop changes it while earlier decodes are
            // still running.
            return tvtest::run_program({TOLVANE_RX_BIN, recs[i]}, shared);
        }));
    for (int i = 0; i < 4; ++i) {
        const auto r = runs[i].get();
        EXPECT_EQ(r.exit_code, 0) << "decode " << i << ": " << r.err;
        EXPECT_TRUE(tvtest::read_file(shared + "/" + names[i]) == bodies[i]) << "decode " << i;
    }
    // The comparison depends on order and count: names were added as file0 to file3, and any
    // leftover extra file fails it.
    EXPECT_EQ(tvtest::list_dir(shared), names);
}

} // namespace

#endif
