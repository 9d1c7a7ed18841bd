// What a run says about its file: the final message line and the --json summary, for an intact
// file, a damaged one, an intact one followed by a second transmission, and runs that fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

using nlohmann::json;

// A recording of random_bytes(1500, seed) as msg.bin in mode 0, through the channel when
// `ch` is not empty.
std::string make_recording(const std::string& root, const std::string& tag, uint32_t seed,
                           const std::vector<std::string>& ch,
                           const std::vector<std::string>& tx_args = {}) {
    const std::string in = root + "/" + tag + ".bin";
    const std::string clean = root + "/" + tag + "_clean.wav";
    // The name of the returned recording is the same on both paths; the `_clean` file exists only
    // when a channel run sits in between.
    const std::string rec = root + "/" + tag + ".wav";
    EXPECT_TRUE(tvtest::write_file(in, tvtest::random_bytes(1500, seed)));
    std::vector<std::string> tx = {TOLVANE_TX_BIN, "--mode", "0", "--name", "msg.bin"};
    // Extra options go ahead of the two file arguments, which stay last: input, then output.
    tx.insert(tx.end(), tx_args.begin(), tx_args.end());
    tx.push_back(in);
    tx.push_back(ch.empty() ? rec : clean);
    auto r = tvtest::run_program(tx, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!ch.empty()) {
        std::vector<std::string> args = {TOLVANE_CH_BIN};
        args.insert(args.end(), ch.begin(), ch.end());
        args.push_back(clean);
        args.push_back(rec);
        r = tvtest::run_program(args, root);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return rec;
}

// The last line of a text (without its newline).
std::string last_line(const std::string& s) {
    std::string t = s;
    // One newline at most is dropped, so "a\nb\n" gives "b", while a text ending in a blank line
    // gives "". Empty text and text without a newline come back whole.
    if (!t.empty() && t.back() == '\n') t.pop_back();
    const size_t p = t.rfind('\n');
    return p == std::string::npos ? t : t.substr(p + 1);
}

// `run` is the --json run, so its `out` holds the JSON text and its `err` the messages; `summary`
// is that text parsed.
struct Decoded {
    tvtest::RunResult run;
    json summary;
};

// Decodes `rec` in root/rx (made fresh) with the summary on standard output.
Decoded decode(const std::string& root, const std::string& rec, const std::string& sub,
               const std::vector<std::string>& opts = {}) {
    const std::string dir = root + "/" + sub;
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    Decoded d;
    std::vector<std::string> plain{TOLVANE_RX_BIN};
    plain.insert(plain.end(), opts.begin(), opts.end());
    std::vector<std::string> json_run = plain;
    plain.push_back(rec);
    json_run.insert(json_run.end(), {"--json", "-", "--overwrite", rec});
    const auto with_report = tvtest::run_program(plain, dir);
    d.run = tvtest::run_program(json_run, dir);
    EXPECT_EQ(d.run.exit_code, with_report.exit_code);
    EXPECT_EQ(d.run.err, with_report.err);
    d.summary = json::parse(d.run.out, nullptr, false);
    EXPECT_FALSE(d.summary.is_discarded()) << d.run.out;
    return d;
}

TEST(Outcome, IntactFile) {
    tvtest::TempDir root;
    const auto d = decode(root.path(), make_recording(root.path(), "a", 7, {}), "rx");
    EXPECT_EQ(d.run.exit_code, 0);
    // The whole text is compared, so one extra message on a clean recording fails the test.
    EXPECT_EQ(tvtest::without_quality_line(d.run.err),
              "file msg.bin is complete: all 6 blocks it was built from decoded\n");
    const json& j = d.summary;
    EXPECT_EQ(j["result"], "intact");
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["exit_value"], 0);
    EXPECT_EQ(j["mode"]["voted"], 0);
    EXPECT_EQ(j["mode"]["used"], 0);
    EXPECT_GT(j["mode"]["weights"][0].get<double>(), 100.0);
    // Comparing the whole object also catches a missing or an added key.
    EXPECT_EQ(j["blocks"], json::parse(R"({"total":6,"used":6,"good":6,"bad":0,"ignored":0})"));
    EXPECT_EQ(j["file"]["name"], "msg.bin");
    EXPECT_EQ(j["file"]["bytes_written"], 1500);
    EXPECT_EQ(j["file"]["transmitted_length"], 1500);
    EXPECT_EQ(j["file"]["intact"], true);
    EXPECT_EQ(j["file"]["bad_ranges"], json::array());
}

TEST(Outcome, DamagedFile) {
    tvtest::TempDir root;
    const auto rec = make_recording(root.path(), "a", 7, {"--snr", "4.2", "--seed", "1"});
    const auto d = decode(root.path(), rec, "rx");
    EXPECT_EQ(d.run.exit_code, 3);
    EXPECT_EQ(last_line(d.run.err), "file msg.bin is damaged: 3 of its 6 blocks were bad, "
                                    "bytes 262-535, 1084-1499");
    const json& j = d.summary;
    EXPECT_EQ(j["result"], "damaged");
    EXPECT_EQ(j["exit_value"], 3);
    EXPECT_EQ(j["blocks"]["bad"], 3);
    EXPECT_EQ(j["blocks"]["good"], 3);
    EXPECT_EQ(j["file"]["intact"], false);
    EXPECT_EQ(j["file"]["bytes_written"], 1500);
    EXPECT_EQ(
        j["file"]["bad_ranges"],
        json::parse(R"([{"block":1,"first":262,"last":535},{"block":4,"first":1084,"last":1357},
                              {"block":5,"first":1358,"last":1499}])"));
}

TEST(Outcome, RecordedTwiceIsIntactWithLaterBlocksIgnored) {
    tvtest::TempDir root;
    // The same transmission twice, the second one starting 7 block periods after the first
    // (a whole number of blocks, so that the framing of the first carries on), with silence
    // around them.
    const std::vector<std::string> bare = {"--prefix", "0", "--suffix", "0"};
    const std::string one = tvtest::read_file(make_recording(root.path(), "a", 7, {}, bare));
    const size_t period = 2 * 27900 * 7;
    ASSERT_LT(one.size() - 44, period);
    const std::string silence(2 * 5512, '\0');
    std::string twice_bytes = one.substr(0, 44) + silence + one.substr(44);
    twice_bytes.resize(44 + silence.size() + period, '\0');
    twice_bytes += one.substr(44) + silence;
    const std::string twice = root.file("twice.wav");
    ASSERT_TRUE(tvtest::write_file(twice, twice_bytes));
    // The plain procedure pairs the first leader with the last trailer.
    const auto d = decode(root.path(), twice, "rx", {"--strict"});
    EXPECT_EQ(d.run.exit_code, 229); // status 27: the file was complete before the last block
    const json& j = d.summary;
    ASSERT_TRUE(j["file"].is_object()) << d.run.err;
    EXPECT_EQ(j["result"], "intact") << d.run.err;
    EXPECT_EQ(j["status"], 27);
    EXPECT_EQ(j["blocks"]["used"], 6);
    EXPECT_GT(j["blocks"]["ignored"].get<int>(), 0);
    EXPECT_EQ(tvtest::read_file(root.path() + "/rx/msg.bin"), tvtest::random_bytes(1500, 7));
    EXPECT_EQ(last_line(d.run.err),
              "file msg.bin is complete: all 6 blocks it was built from decoded (" +
                  std::to_string(j["blocks"]["ignored"].get<int>()) + " later blocks ignored)");
    // With the aids each recording of it is a transmission of its own, and both are recovered.
    const std::string rx2 = root.file("rx2");
    ASSERT_EQ(::mkdir(rx2.c_str(), 0755), 0);
    const auto two = tvtest::run_program({TOLVANE_RX_BIN, twice}, rx2);
    EXPECT_EQ(two.exit_code, 0) << two.err;
    EXPECT_EQ(tvtest::list_dir(rx2), (std::vector<std::string>{"msg.bin", "msg.bin.1"}));
    EXPECT_EQ(tvtest::read_file(rx2 + "/msg.bin"), tvtest::random_bytes(1500, 7));
    EXPECT_EQ(tvtest::read_file(rx2 + "/msg.bin.1"), tvtest::random_bytes(1500, 7));
    EXPECT_EQ(last_line(two.err), "2 transmissions: 2 intact, 0 damaged");
}

TEST(Outcome, FailedRunsHaveNoFile) {
    tvtest::TempDir root;
    const std::string silence = root.file("silence.wav");
    ASSERT_TRUE(tvtest::write_file(silence, std::string(44 + 2 * 200000, '\0')));
    const std::string half = root.file("half.wav");
    const std::string full = tvtest::read_file(make_recording(root.path(), "a", 7, {}));
    // An eighth of it: the leader, and not the whole of block 0 (with more, the blocks held after
    // the leader are decoded).
    ASSERT_TRUE(tvtest::write_file(half, full.substr(0, 44 + (full.size() - 44) / 16 * 2)));
    struct Case {
        const char* what;
        std::string rec;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing recording", root.file("nothing.wav"), 6, "stat failed"},
        {"no leader", silence, 10, "The leader was not found in the first half of the input file"},
        {"no trailer", half, 11, "The trailer was not found in the last half of the input file"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto d = decode(root.path(), c.rec, "rx" + std::to_string(n++));
        EXPECT_EQ(d.run.exit_code, 256 - c.status) << c.what;
        // The status message is a line of its own; one with the path or what was looked for
        // follows it.
        const std::string lines = "\n" + d.run.err;
        EXPECT_NE(lines.find("\n" + c.message + "\n"), std::string::npos) << c.what << d.run.err;
        const json& j = d.summary;
        EXPECT_EQ(j["result"], "failed") << c.what;
        EXPECT_EQ(j["status"], c.status) << c.what;
        EXPECT_EQ(j["exit_value"], -c.status) << c.what;
        EXPECT_EQ(j["message"], c.message) << c.what;
        EXPECT_TRUE(j["file"].is_null()) << c.what;
    }
}

} // namespace

#endif
