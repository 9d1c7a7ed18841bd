// Recordings holding their transmission outside the searched halves, or several transmissions:
// every transmission found, decoded from its own section, and one summary line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

constexpr int kRate = 11025;
constexpr int kBlock = 27900;

// One transmission of a test recording.
struct Piece {
    int mode = 0;
    std::string name;
    size_t bytes = 300;
    uint32_t seed = 1;
    double prefix = 0.5, suffix = 0.5;
    bool cut_block = false;    // a block's worth of samples cut out of its middle
    bool cut_trailer = false;  // the recording stops two blocks after its leader
    bool fake_trailer = false; // 1100 samples of its trailer also in the middle of block 1, as
                               // data passes the tone tests now and then at one scan step
};

struct ScanCase {
    std::string label;
    std::vector<Piece> pieces;
    double gap = 0.0;               // seconds of silence between the pieces
    std::vector<std::string> ch;    // channel options for the whole recording; empty: none
    std::vector<std::string> rx;    // receiver options
    int exit = 0;                   // expected exit value
    std::vector<std::string> files; // the names recovered intact, piece by piece ("" none)
    std::string summary;            // the summary line ("" none)
    std::string message;            // a message line expected on standard error
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<int16_t> samples_of(const std::string& wav) {
    std::vector<int16_t> x;
    for (size_t i = 44; i + 1 < wav.size(); i += 2)
        x.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) |
                                         (static_cast<uint8_t>(wav[i + 1]) << 8)));
    return x;
}

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string wav_of(const std::vector<int16_t>& x) {
    std::string s = "RIFF";
    put32(s, static_cast<uint32_t>(36 + 2 * x.size()));
    s += "WAVEfmt ";
    put32(s, 16);
    put32(s, 1 | (1 << 16)); // PCM, mono
    put32(s, kRate);
    put32(s, 2 * kRate);
    put32(s, 2 | (16 << 16));
    s += "data";
    put32(s, static_cast<uint32_t>(2 * x.size()));
    for (int16_t v : x) {
        s.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xFF));
        s.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    }
    return s;
}

std::string body_of(const Piece& p) {
    return tvtest::random_bytes(p.bytes, p.seed);
}

// The recording of the case: each piece from the transmitter, cut where asked, the pieces one
// after the other with `gap` seconds of silence between them, then the channel.
std::string make_recording(const ScanCase& c, const std::string& root) {
    std::vector<int16_t> all;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        const Piece& p = c.pieces[i];
        const std::string in = root + "/in" + std::to_string(i);
        const std::string out = root + "/tx" + std::to_string(i) + ".wav";
        EXPECT_TRUE(tvtest::write_file(in, body_of(p)));
        const auto r =
            tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(p.mode), "--name", p.name,
                                 "--prefix", std::to_string(p.prefix), "--suffix",
                                 std::to_string(p.suffix), "--overwrite", in, out},
                                root);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<int16_t> x = samples_of(tvtest::read_file(out));
        const size_t lead = static_cast<size_t>(p.prefix * kRate);
        if (p.cut_block) {
            const size_t from = lead + 6331 + kBlock / 2; // inside block 0 .. block 1
            x.erase(x.begin() + static_cast<std::ptrdiff_t>(from),
                    x.begin() + static_cast<std::ptrdiff_t>(from + kBlock));
        }
        if (p.cut_trailer) x.resize(lead + 2 * kBlock);
        if (p.fake_trailer) {
            const size_t trailer = x.size() - static_cast<size_t>(p.suffix * kRate) - 600 - 2048;
            std::copy(x.begin() + static_cast<std::ptrdiff_t>(trailer + 400),
                      x.begin() + static_cast<std::ptrdiff_t>(trailer + 1500),
                      x.begin() + static_cast<std::ptrdiff_t>(lead + 6331 + kBlock + 9000));
        }
        if (i > 0) all.insert(all.end(), static_cast<size_t>(c.gap * kRate), int16_t{0});
        all.insert(all.end(), x.begin(), x.end());
    }
    const std::string rec = root + "/rec.wav";
    EXPECT_TRUE(tvtest::write_file(rec, wav_of(all)));
    if (c.ch.empty()) return rec;
    std::vector<std::string> argv{TOLVANE_CH_BIN};
    argv.insert(argv.end(), c.ch.begin(), c.ch.end());
    argv.push_back(rec);
    argv.push_back(root + "/noisy.wav");
    const auto r = tvtest::run_program(argv, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return root + "/noisy.wav";
}

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, EveryTransmissionRecovered) {
    const ScanCase& c = GetParam();
    tvtest::TempDir root;
    const std::string rec = make_recording(c, root.path());
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    std::vector<std::string> argv{TOLVANE_RX_BIN};
    argv.insert(argv.end(), c.rx.begin(), c.rx.end());
    argv.push_back(rec);
    const auto r = tvtest::run_program(argv, rx);
    EXPECT_EQ(r.exit_code, c.exit & 0xFF) << r.err;
    std::vector<std::string> expected_files;
    for (size_t i = 0; i < c.files.size(); ++i) {
        if (c.files[i].empty()) continue;
        expected_files.push_back(c.files[i]);
        EXPECT_TRUE(tvtest::read_file(rx + "/" + c.files[i]) == body_of(c.pieces[i])) << c.files[i];
        EXPECT_NE(r.err.find("file " + c.files[i] + " is complete"), std::string::npos) << r.err;
    }
    if (!c.summary.empty()) {
        // The summary is the last line on standard error.
        ASSERT_GE(r.err.size(), c.summary.size() + 1) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.summary.size() - 1), c.summary + "\n") << r.err;
    }
    if (!c.message.empty()) {
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    }
    // Every recovered file appears in the directory, nothing else but damaged ones and blocks.
    const std::vector<std::string> have = tvtest::list_dir(rx);
    for (const std::string& f : expected_files) {
        EXPECT_NE(std::find(have.begin(), have.end(), f), have.end()) << f;
    }
}

const std::vector<ScanCase> kCases = {
    {"silence_60s_before",
     {{0, "a.bin", 300, 1, 60.0, 0.5}},
     0,
     {},
     {},
     0,
     {"a.bin"},
     "1 transmission: 1 intact, 0 damaged",
     ""},
    {"silence_60s_after",
     {{1, "a.bin", 300, 2, 0.5, 60.0}},
     0,
     {},
     {},
     0,
     {"a.bin"},
     "1 transmission: 1 intact, 0 damaged",
     ""},
    {"two_names",
     {{0, "a.bin", 300, 3}, {1, "b.bin", 500, 4}},
     2.0,
     {},
     {"--scan"},
     0,
     {"a.bin", "b.bin"},
     "2 transmissions: 2 intact, 0 damaged",
     ""},
    {"three_in_noise_same_name_twice",
     {{0, "m.bin", 300, 5, 0.5, 0.5}, {2, "m.bin", 700, 6}, {1, "z.bin", 200, 7}},
     90.0,
     {"--snr", "20", "--seed", "3"},
     {"--scan"},
     0,
     {"m.bin", "m.bin.1", "z.bin"},
     "3 transmissions: 3 intact, 0 damaged",
     ""},
    {"intact_then_damaged",
     {{0, "a.bin", 300, 8}, {0, "b.bin", 1500, 9, 0.5, 0.5, true}},
     1.0,
     {},
     {"--scan"},
     1, // the second one's: the block cut out leaves one bad block
     {"a.bin", ""},
     "2 transmissions: 1 intact, 1 damaged",
     ""},
    {"leader_without_trailer_then_one",
     {{0, "a.bin", 1500, 10, 0.5, 0.5, false, true}, {1, "b.bin", 300, 11}},
     5.0,
     {},
     {"--scan"},
     -11,
     {"", "b.bin"},
     "2 transmissions: 1 intact, 0 damaged, 1 failed",
     "a leader at 0.5 s has no trailer after it: that transmission is skipped"},
    {"trailer_like_data_inside",
     {{0, "a.bin", 1500, 13, 60.0, 0.5, false, false, true}},
     0,
     {},
     {},
     0,
     {"a.bin"},
     "1 transmission: 1 intact, 0 damaged",
     ""},
    {"strict_does_not_scan",
     {{0, "a.bin", 300, 1, 60.0, 0.5}},
     0,
     {},
     {"--strict"},
     -10,
     {""},
     "",
     "The leader was not found in the first half of the input file"},
    {"plain_with_scan_option",
     {{1, "a.bin", 300, 12}},
     0,
     {},
     {"--scan"},
     0,
     {"a.bin"},
     "1 transmission: 1 intact, 0 damaged",
     ""},
};

// No transmission at all: the plain failure, word for word, with or without --scan.
TEST(ScanNone, SilenceFailsAsBefore) {
    tvtest::TempDir root;
    const std::string rec = root.file("rec.wav");
    ASSERT_TRUE(tvtest::write_file(rec, wav_of(std::vector<int16_t>(60 * kRate, 0))));
    for (const std::string opt : {"--strict", "--scan"}) {
        const auto r = tvtest::run_program({TOLVANE_RX_BIN, opt, rec}, root.path());
        EXPECT_EQ(r.exit_code, 256 - 10) << opt;
        EXPECT_EQ(r.err, "The leader was not found in the first half of the input file\n"
                         "no leader tones in the first 30.0 s of 60.0 s; is this a recording of a "
                         "transmission?\n")
            << opt;
        EXPECT_EQ(r.out.find("Transmission"), std::string::npos) << opt;
        const auto plain = tvtest::run_program({TOLVANE_RX_BIN, rec}, root.path());
        EXPECT_EQ(plain.out, r.out) << opt;
    }
}

// --json: one summary per transmission when there are several, the single layout otherwise.
TEST(ScanJson, ListsEveryTransmission) {
    tvtest::TempDir root;
    ScanCase c;
    c.pieces = {{0, "a.bin", 300, 21}, {1, "b.bin", 300, 22}};
    c.gap = 1.0;
    const std::string rec = make_recording(c, root.path());
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--scan", "--json", "-", rec}, root.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["result"], "intact");
    EXPECT_EQ(j["exit_value"], 0);
    EXPECT_EQ(j["summary"], "2 transmissions: 2 intact, 0 damaged");
    ASSERT_EQ(j["transmissions"].size(), 2u);
    EXPECT_EQ(j["transmissions"][0]["file"]["name"], "a.bin");
    EXPECT_EQ(j["transmissions"][1]["file"]["name"], "b.bin");
    EXPECT_EQ(j["transmissions"][1]["mode"]["used"], 1);
    EXPECT_LT(j["transmissions"][0]["section"]["last"], j["transmissions"][1]["section"]["first"]);

    c.pieces = {{2, "c.bin", 200, 23, 60.0, 0.5}};
    const std::string one = make_recording(c, root.path());
    const auto r1 = tvtest::run_program({TOLVANE_RX_BIN, "--json", "-", one}, root.path());
    ASSERT_EQ(r1.exit_code, 0) << r1.err;
    const auto j1 = nlohmann::json::parse(r1.out);
    EXPECT_FALSE(j1.contains("transmissions"));
    EXPECT_EQ(j1["result"], "intact");
    EXPECT_EQ(j1["file"]["name"], "c.bin");
    EXPECT_GT(j1["section"]["first"], 59 * kRate);
}

INSTANTIATE_TEST_SUITE_P(E2E, Scan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.label; });

} // namespace

#endif
