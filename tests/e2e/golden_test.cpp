// Golden output: the receiver's whole observable behaviour (report, messages, exit value and every
// file it leaves) on a table of recordings made here by the transmitter and the channel with fixed
// seeds, compared byte for byte with files stored under tests/e2e/golden/; and the same recordings
// decoded in-process give the same results on one thread as on several.
//
// A recording's own hash is stored too, so that a change of the transmitter or the channel shows
// as such instead of as a receiver change. To write the files anew after an intended change, run
// the test with TOLVANE_UPDATE_GOLDEN=1 and explain the difference in the commit message.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN) && defined(TOLVANE_SOURCE_DIR)

namespace {

constexpr int kHeaderBytes = 44;

std::string fnv1a64(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// The recording as the channel left it, edited in place before the receiver reads it.
using Edit = std::function<std::string(const std::string& wav)>;

// Removes `count` samples starting at sample `at` of the data (what a long dropout of the sound
// card does): the leader and trailer stay, the blocks between them lose their length.
Edit cut_samples(size_t at, size_t count) {
    return [at, count](const std::string& wav) {
        const size_t a = kHeaderBytes + 2 * at;
        return wav.substr(0, a) + wav.substr(a + 2 * count);
    };
}

// Keeps only the first `num`/`den` of the samples (a recording stopped early).
Edit keep_fraction(int num, int den) {
    return [num, den](const std::string& wav) {
        const size_t samples = (wav.size() - kHeaderBytes) / 2;
        return wav.substr(0, kHeaderBytes + 2 * (samples * num / den));
    };
}

struct GoldenCase {
    std::string label;
    int mode = 0;
    size_t size = 1500;
    uint32_t body_seed = 1;
    std::string name = "msg.bin";
    std::vector<std::string> tx_args{};
    std::vector<std::string> ch_args{}; // empty: no channel stage
    Edit edit{};                        // empty: the recording as made
    std::vector<std::string> rx_args{}; // after the recording's name
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> v;
    auto add = [&v](GoldenCase c) { v.push_back(std::move(c)); };
    add({.label = "mode0_clean", .mode = 0, .size = 1500, .body_seed = 1});
    add({.label = "mode1_round_trip",
         .mode = 1,
         .size = 4000,
         .body_seed = 2,
         .name = "notes.txt",
         .ch_args = {"--offset", "37", "--clock", "1.002", "--snr", "18", "--seed", "1"}});
    add({.label = "mode2_offset_drift",
         .mode = 2,
         .size = 2500,
         .body_seed = 3,
         .ch_args = {"--offset", "-60", "--drift", "2", "--snr", "15", "--seed", "2"}});
    add({.label = "mode3_snr8",
         .mode = 3,
         .size = 3000,
         .body_seed = 4,
         .ch_args = {"--snr", "8", "--seed", "3"}});
    add({.label = "mode3_empty", .mode = 3, .size = 0, .body_seed = 5, .name = "empty"});
    add({.label = "mode0_clock_second_pass",
         .mode = 0,
         .size = 1500,
         .body_seed = 6,
         .ch_args = {"--clock", "1.002", "--seed", "3"}});
    add({.label = "mode0_snr5_bad_block",
         .mode = 0,
         .size = 1500,
         .body_seed = 7,
         .ch_args = {"--snr", "5", "--seed", "8"}});
    add({.label = "mode0_snr4p8_header_lost",
         .mode = 0,
         .size = 1500,
         .body_seed = 7,
         .ch_args = {"--snr", "4.8", "--seed", "7"}});
    add({.label = "mode0_snr4p8_bad_blocks",
         .mode = 0,
         .size = 1500,
         .body_seed = 7,
         .ch_args = {"--snr", "4.8", "--seed", "6"}});
    add({.label = "mode0_snr2_status27",
         .mode = 0,
         .size = 1500,
         .body_seed = 7,
         .ch_args = {"--snr", "2", "--seed", "5"}});
    add({.label = "mode1_truncated_status11",
         .mode = 1,
         .size = 3000,
         .body_seed = 8,
         .ch_args = {"--snr", "20", "--seed", "4"},
         .edit = keep_fraction(1, 2),
         .rx_args = {"--strict"}});
    // The same recording with the decoding aids: the blocks it holds after the leader.
    add({.label = "mode1_truncated_from_leader",
         .mode = 1,
         .size = 3000,
         .body_seed = 8,
         .ch_args = {"--snr", "20", "--seed", "4"},
         .edit = keep_fraction(1, 2)});
    add({.label = "mode0_late_leader_status10",
         .mode = 0,
         .size = 1500,
         .body_seed = 9,
         .tx_args = {"--prefix", "30"},
         .ch_args = {"--snr", "10", "--seed", "6"}});
    add({.label = "mode0_blocks_cut_status16",
         .mode = 0,
         .size = 1500,
         .body_seed = 10,
         .edit = cut_samples(60000, 2 * 27952)});
    add({.label = "mode1_hostile_name",
         .mode = 1,
         .size = 700,
         .body_seed = 11,
         .name = "../../.etc/pass\twd",
         .ch_args = {"--snr", "25", "--seed", "7"}});
    add({.label = "mode2_rate_argument",
         .mode = 2,
         .size = 1200,
         .body_seed = 12,
         .ch_args = {"--offset", "20", "--seed", "8"},
         .rx_args = {"11025"}});
    add({.label = "mode1_other_rate",
         .mode = 1,
         .size = 1200,
         .body_seed = 13,
         .rx_args = {"11000"}});
    return v;
}

// Everything a run shows, as one text: the recording's hash, the exit value, every file left in
// the working directory with its size and hash, then standard output and standard error.
// Makes the case's recording in `root` and returns its path.
std::string make_recording(const GoldenCase& c, const std::string& root) {
    const std::string input = root + "/input.bin";
    const std::string clean = root + "/clean.wav";
    const std::string rec = root + "/rec.wav";
    EXPECT_TRUE(tvtest::write_file(input, tvtest::random_bytes(c.size, c.body_seed)));

    std::vector<std::string> tx = {TOLVANE_TX_BIN, "--mode", std::to_string(c.mode), "--name",
                                   c.name};
    tx.insert(tx.end(), c.tx_args.begin(), c.tx_args.end());
    tx.push_back(input);
    tx.push_back(c.ch_args.empty() ? rec : clean);
    const auto txr = tvtest::run_program(tx, root);
    EXPECT_EQ(txr.exit_code, 0) << txr.err;
    if (!c.ch_args.empty()) {
        std::vector<std::string> ch = {TOLVANE_CH_BIN};
        ch.insert(ch.end(), c.ch_args.begin(), c.ch_args.end());
        ch.push_back(clean);
        ch.push_back(rec);
        const auto chr = tvtest::run_program(ch, root);
        EXPECT_EQ(chr.exit_code, 0) << chr.err;
    }
    if (c.edit) {
        EXPECT_TRUE(tvtest::write_file(rec, c.edit(tvtest::read_file(rec))));
    }
    return rec;
}

std::string observe(const GoldenCase& c, const std::string& root) {
    const std::string rec = make_recording(c, root);
    const std::string rx_dir = root + "/rx";

    EXPECT_EQ(::mkdir(rx_dir.c_str(), 0755), 0);
    std::vector<std::string> rx = {TOLVANE_RX_BIN, "../rec.wav"};
    rx.insert(rx.end(), c.rx_args.begin(), c.rx_args.end());
    const auto r = tvtest::run_program(rx, rx_dir);

    // The report names the program's own path, which differs between build trees.
    std::string out = r.out;
    const std::string prog = TOLVANE_RX_BIN;
    for (size_t p; (p = out.find(prog)) != std::string::npos;)
        out.replace(p, prog.size(), "PROGRAM");

    std::string text = "recording " + fnv1a64(tvtest::read_file(rec)) + "\n";
    text += "exit " + std::to_string(r.exit_code) + "\n";
    for (const auto& f : tvtest::list_dir(rx_dir)) {
        const std::string bytes = tvtest::read_file(rx_dir + "/" + f);
        text += "file " + f + " " + std::to_string(bytes.size()) + " " + fnv1a64(bytes) + "\n";
    }
    text += "== stdout\n" + out + "== stderr\n" + r.err;
    return text;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, RunMatchesStoredOutput) {
    const auto& c = GetParam();
    tvtest::TempDir root;
    const std::string seen = observe(c, root.path());
    const std::string path = std::string(TOLVANE_SOURCE_DIR) + "/tests/e2e/golden/" + c.label;
    const char* update = std::getenv("TOLVANE_UPDATE_GOLDEN");
    if (update && *update == '1') {
        ASSERT_TRUE(tvtest::write_file(path, seen)) << path;
        return;
    }
    ASSERT_TRUE(tvtest::file_exists(path)) << "no golden file " << path;
    const std::string want = tvtest::read_file(path);
    // The first line tells a changed recording (transmitter or channel) from a changed receiver.
    ASSERT_EQ(want.substr(0, want.find('\n')), seen.substr(0, seen.find('\n')))
        << "the recording itself changed";
    EXPECT_EQ(want, seen);
}

INSTANTIATE_TEST_SUITE_P(E2E, Golden, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.label; });

// The same recordings decoded in-process on one thread and on several: outcome, report, messages
// and files are identical.
class LibraryThreads : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LibraryThreads, SameOutcomeForEveryThreadCount) {
    const auto& c = GetParam();
    tvtest::TempDir root;
    const std::string rec = make_recording(c, root.path());
    tolvane::DecodeOptions opt;
    for (const std::string& a : c.rx_args) {
        if (a == "--strict")
            opt.strict = true;
        else
            opt.sample_rate = std::stod(a);
    }
    struct Run {
        tolvane::DecodeOutcome o;
        std::map<std::string, std::string> files;
    };
    auto run = [&](int threads) {
        tvtest::TempDir out;
        opt.threads = threads;
        Run r;
        r.o = tolvane::decode_file(rec, opt, tolvane::OutputDir(out.path()));
        for (const auto& f : tvtest::list_dir(out.path()))
            r.files[f] = tvtest::read_file(out.path() + "/" + f);
        return r;
    };
    const Run one = run(1);
    EXPECT_NE(one.o.report.find("For data file: "), std::string::npos);
    for (int threads : {8, 3}) {
        const Run many = run(threads);
        EXPECT_EQ(many.o.status, one.o.status) << threads;
        EXPECT_EQ(many.o.nbad, one.o.nbad) << threads;
        EXPECT_EQ(many.o.exit_value, one.o.exit_value) << threads;
        EXPECT_EQ(many.o.blocks, one.o.blocks) << threads;
        EXPECT_EQ(many.o.recovered, one.o.recovered) << threads;
        EXPECT_EQ(many.o.bytes_written, one.o.bytes_written) << threads;
        EXPECT_EQ(many.o.report, one.o.report) << threads;
        EXPECT_EQ(many.o.messages, one.o.messages) << threads;
        EXPECT_EQ(many.files, one.files) << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(E2E, LibraryThreads, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.label; });

} // namespace

#endif
