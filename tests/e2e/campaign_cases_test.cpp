// Recordings the mutation campaign (fuzz/campaign) and sweeps of dropouts and channels found to end
// in a false success or a block flagged good with wrong bytes, rebuilt from the files sent
// (tests/e2e/fixtures: what the transmitter's output depends on, name and bytes) and the damage
// done. Whatever the receiver makes of them, no run exits 0 with
// a wrong file, with the decoding aids or without.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN) && defined(TOLVANE_SOURCE_DIR)

namespace {

constexpr size_t kHeaderBytes = 44;

std::string fixture(const std::string& name) {
    return tvtest::read_file(std::string(TOLVANE_SOURCE_DIR) + "/tests/e2e/fixtures/" + name);
}

// The transmitter's recording of `body` sent as `name` in `mode`, made in `root`.
std::string transmit(const std::string& root, const std::string& name, const std::string& body,
                     int mode) {
    EXPECT_TRUE(tvtest::write_file(root + "/" + name, body));
    const auto tx = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", std::to_string(mode), name, "clean.wav"}, root);
    EXPECT_EQ(tx.exit_code, 0) << tx.err;
    return tvtest::read_file(root + "/clean.wav");
}

// Decodes root/rec.wav, with or without --strict, in the directory root/strict or root/aids.
tvtest::RunResult decode_in_own_directory(const std::string& root, bool strict) {
    const std::string out = root + (strict ? "/strict" : "/aids");
    EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
    std::vector<std::string> rx = {TOLVANE_RX_BIN};
    if (strict) rx.push_back("--strict");
    rx.push_back(root + "/rec.wav");
    return tvtest::run_program(rx, out);
}

// The byte ranges the final line of a run says are bad or missing, for a file under its name.
std::vector<std::pair<int64_t, int64_t>> damage_ranges(const std::string& err) {
    const size_t from = err.rfind("\nfile ");
    const std::string line = err.substr(from == std::string::npos ? 0 : from + 1);
    std::vector<std::pair<int64_t, int64_t>> r;
    size_t at = line.find("bytes ");
    while (at != std::string::npos) {
        size_t i = at + 6;
        for (;;) {
            size_t end = 0;
            const long long a = std::stoll(line.substr(i), &end);
            i += end + 1; // past the '-'
            const long long b = std::stoll(line.substr(i), &end);
            i += end;
            r.emplace_back(a, b);
            if (line.compare(i, 2, ", ") != 0 ||
                !std::isdigit(static_cast<unsigned char>(line[i + 2])))
                break;
            i += 2;
        }
        at = line.find("bytes ", i);
    }
    return r;
}

// The name of the file the run recovered, from its final line ("" when it has none).
std::string recovered_name(const std::string& err) {
    const size_t from = err.rfind("\nfile ");
    if (from == std::string::npos) return "";
    const size_t end = err.find(" is ", from + 6);
    return end == std::string::npos ? "" : err.substr(from + 6, end - from - 6);
}

// In the run's directory `out`: every block file left (of the file sent as `name`, under the
// name the run gave it) holds the bytes its block carried (in `mode`), and every byte of the
// recovered file that differs from the body sent lies within the ranges its final line says are
// bad or missing.
void expect_damage_told(const std::string& out, const std::string& name, const std::string& body,
                        int mode, const tvtest::RunResult& r) {
    const int64_t m = tvtest::data_per_block(mode);
    const int64_t skip = 5 + static_cast<int64_t>(name.size());
    const int64_t n = static_cast<int64_t>(body.size());
    const std::string base = recovered_name(r.err);
    for (const std::string& f : tvtest::list_dir(out)) {
        if (base.empty() || f.size() != base.size() + 3 || f.compare(0, base.size(), base) != 0 ||
            f.find_first_not_of("0123456789", base.size()) != std::string::npos)
            continue;
        const int64_t b = std::stoll(f.substr(base.size()));
        const int64_t lo = std::max<int64_t>(0, b * m - skip);
        const int64_t hi = std::max<int64_t>(lo, std::min(n, (b + 1) * m - skip));
        EXPECT_EQ(tvtest::read_file(out + "/" + f),
                  body.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)))
            << "block file " << f << ", flagged good, holds wrong bytes\n"
            << r.err;
    }
    if (!tvtest::file_exists(out + "/" + name) || r.exit_code == 0) return;
    const std::string got = tvtest::read_file(out + "/" + name);
    const auto told = damage_ranges(r.err);
    int64_t untold = 0, first = -1;
    for (int64_t i = 0; i < n; ++i) {
        const size_t u = static_cast<size_t>(i);
        if (u < got.size() && got[u] == body[u]) continue;
        const bool in = std::any_of(told.begin(), told.end(),
                                    [i](const auto& t) { return t.first <= i && i <= t.second; });
        if (!in && untold++ == 0) first = i;
    }
    EXPECT_EQ(untold, 0) << "wrong bytes outside the damage line, the first at " << first << "\n"
                         << r.err;
}

// Decodes `wav` with and without --strict, each in a directory of its own: exit 0 only with the
// exact file; with the mode given (0..3), no block file flagged good with wrong bytes and no
// wrong byte outside the damage line either. Returns whether the run with the aids recovered it
// exactly.
bool decode_both_ways(const std::string& root, const std::string& wav, const std::string& name,
                      const std::string& body, int mode = -1) {
    EXPECT_TRUE(tvtest::write_file(root + "/rec.wav", wav));
    bool exact = false;
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "--strict" : "with the aids");
        const std::string out = root + (strict ? "/strict" : "/aids");
        const auto r = decode_in_own_directory(root, strict);
        const bool same = tvtest::read_file(out + "/" + name) == body;
        if (r.exit_code == 0) {
            EXPECT_TRUE(same) << "exit 0 with a wrong file" << (strict ? " (--strict)\n" : "\n")
                              << r.err;
        }
        if (mode >= 0) expect_damage_told(out, name, body, mode, r);
        if (!strict) exact = r.exit_code == 0 && same;
    }
    return exact;
}

// Samples [a, a + la) and [b, b + lb) change places (la != lb moves the timing between them too).
std::string swap_sections(const std::string& wav, size_t a, size_t la, size_t b, size_t lb) {
    auto at = [](size_t s) { return kHeaderBytes + 2 * s; };
    return wav.substr(0, at(a)) + wav.substr(at(b), 2 * lb) +
           wav.substr(at(a + la), 2 * (b - a - la)) + wav.substr(at(a), 2 * la) +
           wav.substr(at(b + lb));
}

// The block loop decoded the last block again under dozens of timings and took one that its
// outer code had barely checked (30 erasures of 32 check symbols): exit 0, the file wrong from
// byte 286. A decoding picked from many tried timings must be one the outer code vouches for.
TEST(CampaignCases, MovedSectionsRetriedTimingsNeverPassAWrongFile) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("campaign_m0_300.bin");
    ASSERT_EQ(body.size(), 300u);
    // Seed 13, mutant 2155 (swap, byte flips, silence), the flips reduced to five.
    std::string wav =
        swap_sections(transmit(root, "small.bin", body, 0), 60900, 11357, 72726, 2217);
    const std::pair<size_t, int> flips[] = {
        {15434, 119}, {15524, 32}, {30609, 52}, {31569, 64}, {84611, 64}}; // file offset, xor
    for (const auto& [off, x] : flips) {
        ASSERT_LT(off, wav.size());
        wav[off] = static_cast<char>(static_cast<uint8_t>(wav[off]) ^ x);
    }
    for (size_t s = 43979; s < 43979 + 3054; ++s)
        wav[kHeaderBytes + 2 * s] = wav[kHeaderBytes + 2 * s + 1] = 0;
    decode_both_ways(root, wav, "small.bin", body);
}

// Sections of equal length exchanged across the leader (seed 27, mutant 2060): the identification
// words were lost, the mode vote came out weak and unclear (0.37 0.38 0.34 0.47 for modes 0 to 3),
// block 0 decoded in no mode, and block 1, decoded in mode 3, came out as a code word of other
// data and was flagged good. With the mode in doubt and block 0 bad, no block is counted good.
TEST(CampaignCases, UnclearModeVoteWithBlockZeroBadCountsNoBlockGood) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("campaign_m0_300.bin");
    ASSERT_EQ(body.size(), 300u);
    const std::string wav =
        swap_sections(transmit(root, "small.bin", body, 0), 1834, 7275, 65904, 7275);
    EXPECT_FALSE(decode_both_ways(root, wav, "small.bin", body, 0));
}

// Sections of equal length exchanged near the end (seed 27, mutant 2154): framing sequences 5 to
// 8 were found about 3830 samples early, so the timing stepped out at sequence 5 and back only at
// the trailer. Block 7 was read from block 5's audio, decoded perfectly and was flagged good.
TEST(CampaignCases, SectionMovedNearTheEndComesBackOnlyAtTheTrailer) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("campaign_m0_2000.bin");
    ASSERT_EQ(body.size(), 2000u);
    const std::string wav =
        swap_sections(transmit(root, "longer.bin", body, 0), 147742, 35918, 199710, 35918);
    EXPECT_FALSE(decode_both_ways(root, wav, "longer.bin", body, 0));
}

// 29934 samples deleted from inside block 0 (feature campaign seed 34, run 1061): the train found
// starts at the transmission's second block, which decodes cleanly but is no header, and its
// last block (30 bytes) was flagged good as block 1. A clean block 0 that holds no header means
// the first block is lost: no later block is counted good.
TEST(CampaignCases, FirstBlockLostLeavesNoLaterBlockFlaggedGood) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("feature_m1_500.bin");
    ASSERT_EQ(body.size(), 500u);
    const std::string clean = transmit(root, "image.png", body, 1);
    const size_t at = kHeaderBytes + 2 * 9115, len = 2 * 29934;
    ASSERT_LT(at + len, clean.size());
    const std::string wav = clean.substr(0, at) + clean.substr(at + len);
    EXPECT_FALSE(decode_both_ways(root, wav, "image.png", body, 1));
}

// Silence over the end of block 4 and most of block 5 (seed 19, mutant 3814). Block 4 has 32
// silent symbols, as many as its check symbols: the outer decoder spent nearly all of them on
// erasures, kept three silent symbols as the silence read them, and landed on another code word.
// The block was flagged good with wrong bytes, and the final line understated the damage. Every
// block file left must hold its block's bytes, and both blocks count bad.
TEST(CampaignCases, SilenceLeavesNoWrongBlockFlaggedGood) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string name = "longer.bin";
    const std::string body = fixture("campaign_m0_2000.bin");
    ASSERT_EQ(body.size(), 2000u);
    std::string wav = transmit(root, name, body, 0);
    const size_t from = 148276, len = 16967;
    ASSERT_LT(kHeaderBytes + 2 * (from + len), wav.size());
    for (size_t s = from; s < from + len; ++s)
        wav[kHeaderBytes + 2 * s] = wav[kHeaderBytes + 2 * s + 1] = 0;
    ASSERT_TRUE(tvtest::write_file(root + "/rec.wav", wav));
    const std::string out = root + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, root + "/rec.wav"}, out);
    EXPECT_EQ(r.exit_code, 2) << r.err; // blocks 4 and 5 bad
    // Block b holds data bytes [274 b - 15, 274 (b + 1) - 15) of the file (the header block
    // carries start of header, name length, two length bytes, the name and start of data).
    const size_t skip = 5 + name.size();
    int files = 0;
    for (int b = 0; b < 8; ++b) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%03d", b);
        const std::string f = out + "/" + name + suffix;
        struct stat st;
        if (::stat(f.c_str(), &st) != 0) continue;
        ++files;
        const size_t lo = b == 0 ? 0 : 274 * static_cast<size_t>(b) - skip;
        const size_t hi = std::min(body.size(), 274 * static_cast<size_t>(b + 1) - skip);
        EXPECT_EQ(tvtest::read_file(f), body.substr(lo, hi - lo))
            << "block file " << suffix << " flagged good holds wrong bytes";
    }
    EXPECT_EQ(files, 6); // all blocks but 4 and 5
    EXPECT_NE(r.err.find("file longer.bin is damaged: 2 of its 8 blocks were bad, bytes 1081-1628"),
              std::string::npos)
        << r.err;
}

// Silence in the 700-byte mode-3 recording (seed 19). Over most of block 4 (25061 samples from
// 125043, mutant 2868): the block reads as one channel word, which is a code word, and with
// --strict the run exited 0 with a wrong file; the check for blocks with more silent symbols than
// check symbols must apply with --strict too. Over the last part of block 3 and the start of block
// 4 (22946 samples from 108122, mutant 1518): block 3 decodes right from its other symbols, but
// with most of it silent the median of its amplitude is 0, every symbol read as silent, and the
// block was counted bad: the run lost a file --strict recovers.
TEST(CampaignCases, SilenceInAModeThreeRecording) {
    const struct {
        size_t from, len;
        bool recovers;
    } cases[] = {{125043, 25061, false}, {108122, 22946, true}};
    const std::string body = fixture("campaign_m3_700.bin");
    ASSERT_EQ(body.size(), 700u);
    for (const auto& c : cases) {
        SCOPED_TRACE("silence at " + std::to_string(c.from));
        tvtest::TempDir tmp;
        const std::string root = tmp.path();
        std::string wav = transmit(root, "slip.bin", body, 3);
        ASSERT_LT(kHeaderBytes + 2 * (c.from + c.len), wav.size());
        for (size_t s = c.from; s < c.from + c.len; ++s)
            wav[kHeaderBytes + 2 * s] = wav[kHeaderBytes + 2 * s + 1] = 0;
        const bool exact = decode_both_ways(root, wav, "slip.bin", body);
        EXPECT_EQ(exact, c.recovers);
    }
}

#if defined(TOLVANE_CH_BIN)
// The transmitter's recording of `body` sent as "f.bin" in `mode`, through Tolvane-channel with
// `impairments`, into root/rec.wav. Returns whether both programs succeeded.
bool receive_through_channel(const std::string& root, const std::string& body, int mode,
                             const std::vector<std::string>& impairments) {
    if (!tvtest::write_file(root + "/clean.wav", transmit(root, "f.bin", body, mode))) return false;
    std::vector<std::string> ch = {TOLVANE_CH_BIN};
    ch.insert(ch.end(), impairments.begin(), impairments.end());
    ch.insert(ch.end(), {"clean.wav", "rec.wav"});
    const auto r = tvtest::run_program(ch, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
}

// Two seconds of silence over most of block 4 of a 22-block mode-3 recording, through fading at
// 15 dB: 212 of the block's symbols silent, fewer than its 214 check symbols, and the outer
// decoder took a word near the constant one, keeping 203 silent symbols as the silence read them.
// The run exited 0 with a wrong file once silent symbols were counted right.
TEST(CampaignCases, MostlySilentModeThreeBlockNeverPasses) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("dropout_m3_2000.bin");
    ASSERT_EQ(body.size(), 2000u);
    ASSERT_TRUE(receive_through_channel(
        root, body, 3,
        {"--seed", "895", "--dropout", "10.968:2000", "--snr", "15", "--fading", "good"}));
    EXPECT_FALSE(decode_both_ways(root, tvtest::read_file(root + "/rec.wav"), "f.bin", body));
}

// A one-block mode-0 file through moderate fading at 9 dB with a clock error and drift (a sweep
// of channels): the 32 most doubtful symbols of block 0, erased whatever their number, took all
// its 32 check symbols, so the outer decoder took the word as it came, and the plain
// procedure said the file was complete. It was 95 bytes of the 150 sent, the length field
// among the symbols read wrong.
TEST(CampaignCases, BlockWhoseErasuresTakeEveryCheckSymbolCountsBad) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("fading_m0_150.bin");
    ASSERT_EQ(body.size(), 150u);
    ASSERT_TRUE(receive_through_channel(root, body, 0,
                                        {"--seed", "308160", "--snr", "9", "--clock", "0.999492",
                                         "--fading", "moderate", "--drift", "2.07"}));
    for (bool strict : {false, true}) {
        const auto r = decode_in_own_directory(root, strict);
        EXPECT_EQ(r.exit_code, 1) << (strict ? "--strict\n" : "") << r.err; // block 0 bad
        EXPECT_NE(r.err.find("block 0 counted bad: its 32 erasures took all its check symbols, "
                             "so nothing checked its decoding"),
                  std::string::npos)
            << r.err;
    }
}

// Two-path fading (4.37 ms, 1.86 Hz spread) and hum on a 2-block mode-1 recording (a sweep of
// channels): the mode vote was weak but right, block 0 failed in mode 1 and the outer decoder
// took it in mode 0 with a well-formed header, so mode 0 was used although the body it decoded
// held symbols no byte has. Block 1 then decoded in mode 0 to another code word and was flagged
// good with wrong bytes. Block 0's body must be bytes too for its mode to overrule the vote.
TEST(CampaignCases, FadedBlockZeroDecodedInAWeakerModeDoesNotSetTheMode) {
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture("fading_m1_300.bin");
    ASSERT_EQ(body.size(), 300u);
    ASSERT_TRUE(receive_through_channel(
        root, body, 1, {"--seed", "747167", "--fading", "4.37:1.86", "--hum", "-7.4"}));
    const auto r = decode_in_own_directory(root, false);
    EXPECT_EQ(r.exit_code, 1) << r.err; // block 0 bad, in mode 1 as in mode 0
    EXPECT_EQ(r.err.find("using mode"), std::string::npos) << r.err;
    // Block 0 carries 242 data symbols: the header's 10 and the file's first 232 bytes.
    EXPECT_EQ(tvtest::read_file(root + "/aids/Tolvane-decode-default.out001"), body.substr(232))
        << "block 1, flagged good, holds wrong bytes\n"
        << r.err;
}

#endif

struct SlipCase {
    const char* label;
    const char* fixture;
    const char* name;
    int mode;
    size_t at, deleted; // samples deleted from sample `at` on
    bool recovers;      // the aids recover the file exactly
};

void PrintTo(const SlipCase& c, std::ostream* os) {
    *os << c.label;
}

class CampaignSlip : public ::testing::TestWithParam<SlipCase> {};

// Two samples slips a little after a framing sequence (seed 15). Mode 2, 300 samples: the next
// sequence confirmed by chance on one sub-carrier at its old place, so it was not looked for
// where the slip had moved it, and the block across the slip decoded as a shifted code word.
// Mode 3, 180 samples (two whole slots): the block across the slip read from its start and from
// its end gave two code words, each with two changes; the one with fewer inner changes was the
// wrong one.
// Mode 2, 365 samples deleted over the last symbols of block 9 and half of framing sequence 10:
// the clock lines ran between the two sides of the slip, block 9's grid lay two slots before its
// framing sequence, and the block decoded cleanly (58 inner, 4 outer changes) to its bytes
// shifted by two, outside the damage line; with --strict block 5 did the same one slot off.
// Mode 3, 15248 samples deleted (seed 27, mutant 468): the number of framing sequences fell from
// 9 to 8, the train laid back from the trailer started inside block 0, and blocks 2 to 6 decoded
// perfectly under the numbers of the blocks before them.
TEST_P(CampaignSlip, NeverAFalseSuccess) {
    const SlipCase c = GetParam();
    tvtest::TempDir tmp;
    const std::string root = tmp.path();
    const std::string body = fixture(c.fixture);
    const std::string clean = transmit(root, c.name, body, c.mode);
    const size_t a = kHeaderBytes + 2 * c.at;
    ASSERT_LT(a + 2 * c.deleted, clean.size());
    const std::string wav = clean.substr(0, a) + clean.substr(a + 2 * c.deleted);
    const bool exact = decode_both_ways(root, wav, c.name, body, c.mode);
    if (c.recovers) {
        EXPECT_TRUE(exact) << "not recovered exactly";
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, CampaignSlip,
    ::testing::Values(
        SlipCase{"mode2_delete300", "campaign_m2_1000.bin", "data.dat", 2, 96581, 300, true},
        SlipCase{"mode3_delete180", "campaign_m3_700.bin", "slip.bin", 3, 95844, 180, false},
        SlipCase{"mode2_delete365", "slip365_m2_3000.bin", "s3.bin", 2, 290605, 365, false},
        SlipCase{"mode3_delete15248", "campaign_m3_700.bin", "slip.bin", 3, 64140, 15248, false}),
    [](const ::testing::TestParamInfo<SlipCase>& i) { return std::string(i.param.label); });

} // namespace

#endif
