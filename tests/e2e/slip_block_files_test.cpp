// Sample slips in mid-data (a sound card's dropped or repeated buffer): samples inserted into or
// deleted from a real recording inside its fifth block, four framing sequences before the
// trailer. Whatever the receiver makes of it, it never reports success with a wrong file and never
// keeps a block file flagged good that holds wrong bytes; with two or more framing sequences after
// the slip it recovers the file exactly.
//
// The same properties with a block-long dropout of silence.
//
// Not yet recovered exactly (the safety properties hold): mode 3 with 2000 samples inserted and
// with 300 deleted.
//
// The same properties, and a damage line that covers every wrong byte, after slips of a block or
// more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/e2e/e2e_util.h"
#include "transmit/sound_file.h"

#if defined(TOLVANE_TX_BIN)

namespace {

constexpr int64_t kPrefix = 5513; // the transmitter's default 0.5 s of silence
const char* const kName = "slip.bin";

struct SlipCase {
    int mode;
    int samples;          // > 0 inserted (zeros), < 0 deleted
    bool recovers = true; // the file comes back exactly
};

void PrintTo(const SlipCase& c, std::ostream* os) {
    *os << "mode" << c.mode << (c.samples > 0 ? "_insert" : "_delete")
        << (c.samples > 0 ? c.samples : -c.samples);
}

// An 8-block transmission in a mode, made once per mode.
struct Sent {
    std::string body;
    std::vector<int16_t> samples;
};

const Sent& sent(int mode) {
    static std::map<int, Sent> cache;
    auto it = cache.find(mode);
    if (it != cache.end()) return it->second;
    Sent s;
    // 8 blocks: 700 bytes in mode 3, 2000 in mode 0.
    s.body = tvtest::random_bytes(mode == 3 ? 700 : 2000, 77u + static_cast<uint32_t>(mode));
    tvtest::TempDir dir;
    tvtest::write_file(dir.file("in.bin"), s.body);
    const tvtest::RunResult r =
        tvtest::run_program({TOLVANE_TX_BIN, "--mode", std::to_string(mode), "--name", kName,
                             dir.file("in.bin"), dir.file("rec.wav")},
                            dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    uint32_t rate = 0;
    std::string err;
    EXPECT_TRUE(tolvane::read_sound_file(dir.file("rec.wav"), s.samples, rate, err)) << err;
    return cache.emplace(mode, std::move(s)).first->second;
}

// The bytes block b contributes to the file: the header block carries start of header, name
// length, two length bytes, the name and start of data before the body.
std::string block_bytes(const std::string& body, int mode, int b) {
    const int64_t m = tvtest::data_per_block(mode);
    const int64_t skip = 5 + static_cast<int64_t>(std::string(kName).size());
    const int64_t n = static_cast<int64_t>(body.size());
    const int64_t lo = std::max<int64_t>(0, b * m - skip);
    const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(n, (b + 1) * m - skip));
    return body.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
}

// Mid-data of the fifth block (block 4), well clear of its framing sequence.
constexpr int64_t kMidBlock4 = kPrefix + 6331 + 27900 * 4 + 13950;

// Decodes x into a fresh directory and checks: exit 0 only with the exact file under its name;
// every block file left holds the bytes its block carried; every wrong byte of a file recovered
// under its name lies in a range the outcome says is bad or missing. Returns whether the file is
// exact.
bool decode_and_check(const std::vector<int16_t>& x, const Sent& s, int mode, bool strict = false) {
    tvtest::TempDir dir;
    const tolvane::OutputDir out(dir.path());
    tolvane::DecodeOptions opt;
    opt.strict = strict;
    const tolvane::DecodeOutcome o =
        tolvane::decode_samples(x.data(), static_cast<int64_t>(x.size()), "slip.wav", opt, out);
    const bool exact =
        o.status == 0 && !o.recovered.empty() && tvtest::read_file(dir.file(o.recovered)) == s.body;
    std::printf("exit %d, %d bad of %d blocks, file %s\n", o.exit_value, o.nbad, o.blocks,
                exact ? "exact" : "wrong or missing");
    if (o.exit_value == 0) {
        EXPECT_EQ(o.recovered, kName);
        EXPECT_TRUE(exact) << "exit 0 with a wrong file";
    }
    for (const std::string& f : tvtest::list_dir(dir.path())) {
        const std::string digits =
            f.rfind(o.recovered, 0) == 0 ? f.substr(o.recovered.size()) : std::string();
        if (o.recovered.empty() || digits.size() != 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int b = std::stoi(digits);
        EXPECT_EQ(tvtest::read_file(dir.file(f)), block_bytes(s.body, mode, b))
            << "block file " << f << " flagged good holds wrong bytes";
    }
    if (o.recovered == kName && !exact) {
        const std::string got = tvtest::read_file(dir.file(o.recovered));
        int64_t untold = 0, first = -1;
        for (size_t i = 0; i < s.body.size(); ++i) {
            const int64_t at = static_cast<int64_t>(i);
            if (i < got.size() && got[i] == s.body[i]) continue;
            const bool bad =
                std::any_of(o.bad_ranges.begin(), o.bad_ranges.end(),
                            [at](const auto& r) { return r.first <= at && at <= r.last; });
            const bool missing = o.file_len >= 0 && at >= o.bytes_written;
            if (!bad && !missing && untold++ == 0) first = at;
        }
        EXPECT_EQ(untold, 0) << "wrong bytes outside the damage line, the first at " << first
                             << ": " << o.final_line;
    }
    return exact;
}

class SampleSlip : public ::testing::TestWithParam<SlipCase> {};

TEST_P(SampleSlip, NeverAFalseSuccess) {
    const SlipCase c = GetParam();
    const Sent& s = sent(c.mode);
    ASSERT_FALSE(s.samples.empty());
    std::vector<int16_t> x(s.samples.begin(), s.samples.begin() + kMidBlock4);
    if (c.samples > 0) {
        x.insert(x.end(), static_cast<size_t>(c.samples), int16_t{0});
        x.insert(x.end(), s.samples.begin() + kMidBlock4, s.samples.end());
    } else {
        x.insert(x.end(), s.samples.begin() + kMidBlock4 - c.samples, s.samples.end());
    }
    const bool exact = decode_and_check(x, s, c.mode);
    // Four framing sequences follow the slip: enough to find the new timing.
    if (c.recovers) {
        EXPECT_TRUE(exact) << "not recovered exactly";
    }
}

// Sections of the recording swapped (an editing slip, or a recorder that wrote its buffers out of
// order): the blocks inside a moved section decode perfectly, only in the wrong place. Never a
// false success, never a good block file with another block's bytes. Cases: equal sections about
// 1.4 blocks long and 3 blocks apart, and a short section swapped with a long one.
TEST(SwappedSections, NeverAFalseSuccessNorAMisplacedBlock) {
    struct Swap {
        int64_t a, la, b, lb; // sample offsets after the prefix
    };
    const Swap cases[] = {{57920, 38968, 142673, 38968}, {110285, 3959, 165035, 31615}};
    for (int mode : {0, 3}) {
        for (const Swap& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", swap at " + std::to_string(c.a));
            const Sent& s = sent(mode);
            ASSERT_FALSE(s.samples.empty());
            const auto at = [&](int64_t off) { return s.samples.begin() + kPrefix + off; };
            ASSERT_LE(kPrefix + c.b + c.lb, static_cast<int64_t>(s.samples.size()));
            std::vector<int16_t> x(s.samples.begin(), at(c.a));
            x.insert(x.end(), at(c.b), at(c.b + c.lb));
            x.insert(x.end(), at(c.a + c.la), at(c.b));
            x.insert(x.end(), at(c.a), at(c.a + c.la));
            x.insert(x.end(), at(c.b + c.lb), s.samples.end());
            EXPECT_FALSE(decode_and_check(x, s, mode));
        }
    }
}

// One block length of silence (a dropout) from just before block 4's framing sequence: the
// block's symbols then nearly all read as one channel word, a constant word is a code word of the
// outer code, and the block must be rejected on other evidence (its amplitude shows the signal
// gone from nearly every symbol).
// Also half a block of silence inside block 4: the outer decoder can take the block at the edge
// of its capacity with the silent half read as received.
TEST(SilentBlock, NeverAFalseSuccess) {
    struct Silence {
        int64_t from, len;
        bool block_lost; // no code can bring the block back
    };
    const Silence cases[] = {{kPrefix + 6331 + 27900 * 4 - 700, 27900, true},
                             {kPrefix + 6331 + 27900 * 4 + 7000, 15400, false}};
    for (int mode : {0, 3}) {
        for (const Silence& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(c.len) +
                         " samples of silence");
            const Sent& s = sent(mode);
            ASSERT_FALSE(s.samples.empty());
            std::vector<int16_t> x = s.samples;
            std::fill(x.begin() + c.from, x.begin() + c.from + c.len, int16_t{0});
            const bool exact = decode_and_check(x, s, mode);
            if (c.block_lost) {
                EXPECT_FALSE(exact);
            }
        }
    }
}

// Slips of a block or more (27900 samples: one block period; 60000: two and a bit): samples
// deleted, zeros inserted, or the samples before repeated (a buffer played twice), in the middle
// of block 4 or at the start of block 3's framing sequence. The number of framing sequences
// between leader and trailer changes, and the train laid back from the trailer puts every block
// after the slip under another block's number, where it decodes perfectly. Whatever the run makes
// of it, with the aids or without: no block file flagged good holds another block's bytes, and the
// damage line covers every wrong byte.
struct WholeBlockSlip {
    const char* label;
    int mode;
    int64_t at;  // sample where the slip happens
    int samples; // samples deleted (< 0), or inserted
    bool repeat; // the inserted samples repeat those before `at` (else zeros)
    bool strict;
};

void PrintTo(const WholeBlockSlip& c, std::ostream* os) {
    *os << c.label;
}

class LargeSlip : public ::testing::TestWithParam<WholeBlockSlip> {};

constexpr int64_t kFraming3 = kPrefix + 6331 + 27900 * 3 - 45; // block 3 starts here

TEST_P(LargeSlip, NoBlockUnderAnotherNumber) {
    const WholeBlockSlip c = GetParam();
    const Sent& s = sent(c.mode);
    ASSERT_FALSE(s.samples.empty());
    ASSERT_GE(c.at, 60000);
    const auto at = s.samples.begin() + c.at;
    std::vector<int16_t> x(s.samples.begin(), at);
    if (c.samples < 0) {
        x.insert(x.end(), at - c.samples, s.samples.end());
    } else {
        if (c.repeat)
            x.insert(x.end(), at - c.samples, at);
        else
            x.insert(x.end(), static_cast<size_t>(c.samples), int16_t{0});
        x.insert(x.end(), at, s.samples.end());
    }
    EXPECT_FALSE(decode_and_check(x, s, c.mode, c.strict));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, LargeSlip,
    ::testing::Values(
        WholeBlockSlip{"mode0_delete27900_mid", 0, kMidBlock4, -27900, false, false},
        WholeBlockSlip{"mode0_delete27900_framing", 0, kFraming3, -27900, false, false},
        WholeBlockSlip{"mode0_delete60000_mid", 0, kMidBlock4, -60000, false, false},
        WholeBlockSlip{"mode0_zeros27900_mid", 0, kMidBlock4, 27900, false, false},
        WholeBlockSlip{"mode0_repeat27900_framing", 0, kFraming3, 27900, true, false},
        WholeBlockSlip{"mode0_repeat60000_mid", 0, kMidBlock4, 60000, true, false},
        WholeBlockSlip{"mode3_delete27900_framing", 3, kFraming3, -27900, false, false},
        WholeBlockSlip{"mode3_delete60000_mid", 3, kMidBlock4, -60000, false, false},
        WholeBlockSlip{"mode3_zeros60000_mid", 3, kMidBlock4, 60000, false, false},
        WholeBlockSlip{"mode3_repeat27900_mid", 3, kMidBlock4, 27900, true, false},
        WholeBlockSlip{"mode0_delete27900_framing_strict", 0, kFraming3, -27900, false, true},
        WholeBlockSlip{"mode0_repeat27900_mid_strict", 0, kMidBlock4, 27900, true, true},
        WholeBlockSlip{"mode3_delete60000_mid_strict", 3, kMidBlock4, -60000, false, true},
        WholeBlockSlip{"mode3_zeros27900_framing_strict", 3, kFraming3, 27900, false, true}),
    [](const ::testing::TestParamInfo<WholeBlockSlip>& i) { return std::string(i.param.label); });

INSTANTIATE_TEST_SUITE_P(E2E, SampleSlip,
                         ::testing::Values(SlipCase{0, 91}, SlipCase{0, 300}, SlipCase{0, 2000},
                                           SlipCase{0, -91}, SlipCase{0, -300}, SlipCase{3, 91},
                                           SlipCase{3, 300}, SlipCase{3, 2000, false},
                                           SlipCase{3, -91}, SlipCase{3, -300, false}),
                         [](const ::testing::TestParamInfo<SlipCase>& i) {
                             return "mode" + std::to_string(i.param.mode) +
                                    (i.param.samples > 0 ? "_insert" : "_delete") +
                                    std::to_string(i.param.samples > 0 ? i.param.samples
                                                                       : -i.param.samples);
                         });

} // namespace

#endif
