// What a user has after a recorder stopped early, several transmissions in one recording, or
// transmissions sent back to back: every block the recording holds recovered, each transmission
// decoded from its own section, and the old behaviour with --strict.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/listen_stream.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

constexpr int kRate = 11025;
constexpr size_t kUnknown = std::string::npos;

// One transmission of a test recording, made by the transmitter.
struct Piece {
    int mode = 0;
    std::string name;
    size_t bytes = 300;
    uint32_t seed = 1;
    double prefix = 0.5, suffix = 0.5;
    double keep = 1.0; // the fraction of its samples kept (the recorder stopped there)
};

struct RecoverCase {
    std::string label;
    std::vector<Piece> pieces;
    double gap = 0.0;        // seconds of silence between the pieces
    int shift = 0;           // samples of silence before the first piece (the scan grid's phase)
    int64_t silence_at = -1; // 8000 samples of silence from here (-1: none)
    std::vector<std::string> rx;
    int exit = 0;
    std::vector<std::string> intact; // per piece, the name it is recovered under intact ("": not)
    std::string last_line;           // the last line on standard error, exactly ("": not checked)
    std::string message;             // a line expected on standard error ("": none)
    std::string absent;              // text that must not be on standard error ("": none)
    std::string partial; // a file left holding exactly the first `partial_bytes` of the last piece
    size_t partial_bytes = 0; // (kUnknown: its bytes are not checked)
};

void PrintTo(const RecoverCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<int16_t> samples_of(const std::string& wav) {
    std::vector<int16_t> x;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        x.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                         (static_cast<uint8_t>(wav[i + 1]) << 8)));
    return x;
}

std::string body_of(const Piece& p) {
    return tvtest::random_bytes(p.bytes, p.seed);
}

std::vector<int16_t> transmit(const Piece& p, const std::string& root, size_t i) {
    const std::string in = root + "/in" + std::to_string(i);
    const std::string out = root + "/tx" + std::to_string(i) + ".wav";
    EXPECT_TRUE(tvtest::write_file(in, body_of(p)));
    const auto r = tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(p.mode), "--name",
                                        p.name, "--prefix", std::to_string(p.prefix), "--suffix",
                                        std::to_string(p.suffix), in, out},
                                       root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return samples_of(tvtest::read_file(out));
}

std::vector<int16_t> make_samples(const RecoverCase& c, const std::string& root) {
    std::vector<int16_t> all(static_cast<size_t>(c.shift), 0);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        std::vector<int16_t> x = transmit(c.pieces[i], root, i);
        x.resize(static_cast<size_t>(static_cast<double>(x.size()) * c.pieces[i].keep));
        if (i > 0) all.insert(all.end(), static_cast<size_t>(c.gap * kRate), int16_t{0});
        all.insert(all.end(), x.begin(), x.end());
    }
    if (c.silence_at >= 0) std::fill_n(all.begin() + c.silence_at, 8000, int16_t{0});
    return all;
}

std::string last_line(const std::string& err) {
    const size_t end = err.size() && err.back() == '\n' ? err.size() - 1 : err.size();
    const size_t start = err.rfind('\n', end - 1);
    return err.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

class Recover : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(Recover, EveryTransmissionTheRecordingHolds) {
    const RecoverCase& c = GetParam();
    tvtest::TempDir root;
    const std::string rec = root.file("rec.wav");
    ASSERT_TRUE(tvtest::write_file(rec, tvtest::canonical_wav(make_samples(c, root.path()))));
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    std::vector<std::string> argv{TOLVANE_RX_BIN};
    argv.insert(argv.end(), c.rx.begin(), c.rx.end());
    argv.push_back(rec);
    const auto r = tvtest::run_program(argv, rx);
    EXPECT_EQ(r.exit_code, c.exit & 0xFF) << r.err;
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.intact.size(); ++i) {
        if (c.intact[i].empty()) continue;
        expected.push_back(c.intact[i]);
        EXPECT_TRUE(tvtest::read_file(rx + "/" + c.intact[i]) == body_of(c.pieces[i]))
            << c.intact[i];
    }
    if (!c.partial.empty()) expected.push_back(c.partial);
    if (!c.partial.empty() && c.partial_bytes != kUnknown) {
        EXPECT_TRUE(tvtest::read_file(rx + "/" + c.partial) ==
                    body_of(c.pieces.back()).substr(0, c.partial_bytes))
            << tvtest::read_file(rx + "/" + c.partial).size();
    }
    // Nothing else is left: no block files (every block kept was good), no stray file.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tvtest::list_dir(rx), expected) << r.err;
    if (!c.last_line.empty()) {
        EXPECT_EQ(last_line(r.err), c.last_line) << r.err;
    }
    if (!c.message.empty()) {
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    if (!c.absent.empty()) {
        EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
}

// A 12-block file of 3200 bytes in mode 0: 32.4 s with the transmitter's silences; 60 % of it
// holds blocks 0 to 6 (bytes 0-1905, after the 12 bytes of header in block 0).
const Piece kBig{0, "big.bin", 3200, 1};
const char kNoTrailer[] = "no trailer tones in the last 9.7 s of 19.4 s; did the recording stop "
                          "before the transmission ended?";

Piece cut(Piece p, double keep) {
    p.keep = keep;
    return p;
}

Piece tight(int mode, const std::string& name, uint32_t seed) {
    return Piece{mode, name, 300, seed, 0.0, 0.0};
}

std::vector<Piece> back_to_back(size_t n) {
    std::vector<Piece> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back(tight(static_cast<int>(i % 4), "b" + std::to_string(i), 40 + i));
    return v;
}

std::vector<std::string> names(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("b" + std::to_string(i));
    return v;
}

const std::vector<RecoverCase> kCases = {
    {"cut_at_60_percent",
     {cut(kBig, 0.6)},
     0,
     0,
     -1,
     {},
     -16,
     {""},
     "file big.bin is damaged: bytes 1906-3199 of 3200 are missing: the recording ends at 19.4 s",
     "no trailer: the recording ends at 19.4 s, before the transmission does; the 7 blocks it "
     "holds after the leader are decoded",
     "",
     "big.bin",
     1906},
    {"cut_at_60_percent_strict",
     {cut(kBig, 0.6)},
     0,
     0,
     -1,
     {"--strict"},
     -11,
     {""},
     kNoTrailer,
     "",
     "big.bin",
     "",
     0},
    // Block 0 silenced: nothing counts the blocks, so the run fails as it does without the aid.
    {"cut_with_block_0_lost",
     {cut(kBig, 0.6)},
     0,
     0,
     5513 + 6331 + 9000,
     {},
     -11,
     {""},
     kNoTrailer,
     "",
     "no trailer:",
     "",
     0},
    {"cut_before_block_0_ends",
     {cut(kBig, 0.1)},
     0,
     0,
     -1,
     {},
     -11,
     {""},
     "",
     "The trailer was not found",
     "no trailer:",
     "",
     0},
    {"two_without_scan",
     {{0, "a.bin", 300, 2}, {1, "b.bin", 500, 3}},
     1.0,
     0,
     -1,
     {},
     0,
     {"a.bin", "b.bin"},
     "2 transmissions: 2 intact, 0 damaged",
     "the recording holds 2 transmissions (leaders at 0.5 s, 8.6 s), not one: each is decoded "
     "from its own section, as with --scan",
     "",
     "",
     0},
    {"two_without_scan_strict",
     {{0, "a.bin", 300, 2}, {1, "b.bin", 500, 3}},
     1.0,
     0,
     -1,
     {"--strict"},
     -27,
     {""},
     "",
     "",
     "transmissions",
     "Tolvane-decode-default.out",
     kUnknown},
    {"five_without_scan",
     {{0, "a.bin", 300, 4},
      {1, "b.bin", 200, 5},
      {2, "c.bin", 150, 6},
      {3, "d.bin", 80, 7},
      {0, "e.bin", 400, 8}},
     1.0,
     0,
     -1,
     {},
     0,
     {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"},
     "5 transmissions: 5 intact, 0 damaged",
     "the recording holds 5 transmissions (leaders at 0.5 s, ",
     "",
     "",
     0},
    {"half_then_whole_retry",
     {cut({0, "r.bin", 1500, 9}, 0.5), {0, "r.bin", 1500, 9}},
     1.0,
     0,
     -1,
     {},
     -11,
     {"", "r.bin"},
     "2 transmissions: 1 intact, 0 damaged, 1 failed",
     "a leader at 0.5 s has no trailer after it: that transmission is skipped",
     "",
     "",
     0},
    // A transmission, then another whose recording stopped at 60 %: the second decoded from its
    // leader too, with --scan and without.
    {"one_then_cut_scan",
     {{1, "a.bin", 300, 12}, cut(kBig, 0.6)},
     1.0,
     0,
     -1,
     {"--scan"},
     -16,
     {"a.bin", ""},
     "2 transmissions: 1 intact, 1 damaged",
     "file big.bin is damaged: bytes 1906-3199 of 3200 are missing: the recording ends at",
     "",
     "big.bin",
     1906},
    {"one_then_cut_without_scan",
     {{1, "a.bin", 300, 12}, cut(kBig, 0.6)},
     1.0,
     0,
     -1,
     {},
     -16,
     {"a.bin", ""},
     "2 transmissions: 1 intact, 1 damaged",
     "",
     "",
     "big.bin",
     1906},
    {"one_then_cut_scan_strict",
     {{1, "a.bin", 300, 12}, cut(kBig, 0.6)},
     1.0,
     0,
     -1,
     {"--scan", "--strict"},
     -11,
     {"a.bin", ""},
     "2 transmissions: 1 intact, 0 damaged, 1 failed",
     "has no trailer after it: that transmission is skipped",
     "",
     "",
     0},
    {"back_to_back_scan_phase_0",
     back_to_back(6),
     0.0,
     0,
     -1,
     {"--scan"},
     0,
     names(6),
     "6 transmissions: 6 intact, 0 damaged",
     "",
     "",
     "",
     0},
    {"back_to_back_scan_phase_250",
     back_to_back(6),
     0.0,
     250,
     -1,
     {"--scan"},
     0,
     names(6),
     "6 transmissions: 6 intact, 0 damaged",
     "",
     "",
     "",
     0},
    {"back_to_back_scan_phase_500",
     back_to_back(6),
     0.0,
     500,
     -1,
     {"--scan"},
     0,
     names(6),
     "6 transmissions: 6 intact, 0 damaged",
     "",
     "",
     "",
     0},
    {"back_to_back_without_scan_phase_600",
     back_to_back(4),
     0.0,
     600,
     -1,
     {},
     0,
     names(4),
     "4 transmissions: 4 intact, 0 damaged",
     "the recording holds 4 transmissions",
     "",
     "",
     0},
    // With --strict the scan takes the merged bursts as it always did: the first is lost.
    {"back_to_back_scan_strict",
     back_to_back(2),
     0.0,
     0,
     -1,
     {"--scan", "--strict"},
     -11,
     {"", "b1"},
     "2 transmissions: 1 intact, 0 damaged, 1 failed",
     "has no trailer after it: that transmission is skipped",
     "",
     "",
     0},
};

INSTANTIATE_TEST_SUITE_P(E2E, Recover, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.label; });

// Listening takes transmissions sent back to back as the scan does: each one found.
TEST(RecoverListen, BackToBackEachFound) {
    tvtest::TempDir root;
    RecoverCase c;
    c.pieces = back_to_back(4);
    c.shift = 300;
    const std::string rec = root.file("rec.wav");
    ASSERT_TRUE(tvtest::write_file(rec, tvtest::canonical_wav(make_samples(c, root.path()))));
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--listen", rec}, rx);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tvtest::list_dir(rx), names(4));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(tvtest::read_file(rx + "/" + names(4)[i]) == body_of(c.pieces[i])) << i;
    EXPECT_EQ(last_line(r.err), "4 transmissions: 4 intact, 0 damaged");
}

// The audio kept by --keep-partial when listening ends mid-transmission decodes later as the
// recording cut there does: the same blocks, the same bytes missing.
TEST(RecoverPartial, KeptAudioDecodesFromItsLeader) {
    tvtest::TempDir root;
    std::vector<int16_t> x = transmit(kBig, root.path(), 0);
    const std::string whole = root.file("whole.wav");
    ASSERT_TRUE(tvtest::write_file(whole, tvtest::canonical_wav(x)));
    const auto l = tvtest::run_program(
        {TOLVANE_RX_BIN, "--listen", "--duration", "19.4", "--keep-partial", "partial.wav", whole},
        root.path());
    EXPECT_EQ(l.exit_code, 256 - 11) << l.err;
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, root.file("partial.wav")}, rx);
    EXPECT_EQ(r.exit_code, 256 - 16) << r.err;
    EXPECT_EQ(tvtest::list_dir(rx), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(tvtest::read_file(rx + "/big.bin") == body_of(kBig).substr(0, 1906));
    const std::string line = last_line(r.err);
    EXPECT_EQ(line.rfind("file big.bin is damaged: bytes 1906-3199 of 3200 are missing: the "
                         "recording ends at ",
                         0),
              0u)
        << r.err;
}

} // namespace

#endif
