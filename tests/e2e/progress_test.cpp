// Progress on standard error for the receiver and the transmitter: forced into a pipe, one
// updating line that rises to 100 % and is cleared before every message and at the end, with the
// messages, the report and the files exactly those of a run without it; not forced, nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/common/test_util.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tvtest::run_program;
using tvtest::TempDir;

// One state of the line as drawn: "\r" STAGE " NNN%" (or " ...") "\033[K".
struct Drawn {
    std::string stage;
    int percent = -1; // -1: drawn as "..."
};

// Standard error taken apart: the drawings in order, the text of the messages, and whether every
// piece was a drawing, a clear or message text after a clear, ending with the line cleared.
struct Trace {
    std::vector<Drawn> drawn;
    std::string messages;
    bool well_formed = true;
    bool ends_clear = true;
};

Trace parse(const std::string& err) {
    Trace t;
    const std::string erase = "\033[K";
    size_t pos = err.find('\r');
    t.messages = err.substr(0, pos);
    while (pos != std::string::npos) {
        const size_t next = err.find('\r', pos + 1);
        const std::string seg =
            err.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next;
        const size_t e = seg.find(erase);
        if (e == std::string::npos) {
            t.well_formed = false;
            continue;
        }
        if (e == 0) { // a clear, then message text (if any)
            t.messages += seg.substr(erase.size());
            t.ends_clear = true;
            continue;
        }
        // A drawing is followed by the next "\r" at once.
        if (e + erase.size() != seg.size()) t.well_formed = false;
        const std::string text = seg.substr(0, e);
        Drawn d;
        if (text.size() > 4 && text.compare(text.size() - 4, 4, " ...") == 0) {
            d.stage = text.substr(0, text.size() - 4);
        } else if (text.size() > 5 && text.back() == '%') {
            d.stage = text.substr(0, text.size() - 5);
            d.percent = std::atoi(text.substr(text.size() - 4, 3).c_str());
        } else {
            t.well_formed = false;
        }
        t.drawn.push_back(d);
        t.ends_clear = false;
    }
    return t;
}

// The stages in the order they first appear; each stage's percents rise (strictly when
// `strict`) and the stage ends at 100 when it shows percents at all.
std::vector<std::string> check_stages(const Trace& t, bool strict) {
    std::vector<std::string> order;
    for (size_t i = 0; i < t.drawn.size(); ++i) {
        const Drawn& d = t.drawn[i];
        if (order.empty() || order.back() != d.stage) order.push_back(d.stage);
        const bool last_of_stage = i + 1 == t.drawn.size() || t.drawn[i + 1].stage != d.stage;
        if (i > 0 && t.drawn[i - 1].stage == d.stage) {
            if (strict) {
                EXPECT_GT(d.percent, t.drawn[i - 1].percent) << d.stage;
            } else {
                EXPECT_GE(d.percent, t.drawn[i - 1].percent) << d.stage;
            }
        }
        if (last_of_stage && d.percent >= 0) {
            EXPECT_EQ(d.percent, 100) << d.stage;
        }
    }
    return order;
}

bool has_control_bytes(const std::string& s) {
    return s.find('\r') != std::string::npos || s.find('\033') != std::string::npos;
}

TEST(Progress, ReceiverStagesWithPercentAndNothingElseChanged) {
    TempDir dir;
    const std::string body = tvtest::random_bytes(1500, 41);
    ASSERT_TRUE(tvtest::write_file(dir.file("msg.bin"), body));
    const auto tx = run_program({TOLVANE_TX_BIN, "--mode", "1", "msg.bin", "rec.wav"}, dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;

    const auto plain = run_program({TOLVANE_RX_BIN, "-o", "plain", "rec.wav"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(has_control_bytes(plain.err)) << plain.err;
    const auto off =
        run_program({TOLVANE_RX_BIN, "--no-progress", "-o", "off", "rec.wav"}, dir.path());
    EXPECT_EQ(off.err, plain.err);

    // Forced, with the threads the machine has and on one: the same output but the line.
    for (const char* threads : {"0", "1"}) {
        const std::string out_dir = std::string("on") + threads;
        const auto on = run_program(
            {TOLVANE_RX_BIN, "--progress", "--threads", threads, "-o", out_dir, "rec.wav"},
            dir.path());
        EXPECT_EQ(on.exit_code, 0) << on.err;
        EXPECT_EQ(on.out, plain.out);
        EXPECT_EQ(tvtest::read_file(dir.file(out_dir + "/msg.bin")), body);
        const Trace t = parse(on.err);
        EXPECT_TRUE(t.well_formed) << on.err;
        EXPECT_TRUE(t.ends_clear) << on.err;
        EXPECT_EQ(t.messages, plain.err);
        EXPECT_FALSE(has_control_bytes(t.messages));
        const std::vector<std::string> order = check_stages(t, false);
        EXPECT_EQ(order,
                  (std::vector<std::string>{"reading the recording", "locating leader and trailer",
                                            "demodulating", "decoding blocks"}))
            << on.err;
        // Demodulation: from 0 to 100, each step higher (how many steps depends on the speed).
        std::vector<int> demod;
        for (const Drawn& d : t.drawn)
            if (d.stage == "demodulating") demod.push_back(d.percent);
        ASSERT_GE(demod.size(), 2u);
        EXPECT_EQ(demod.front(), 0);
        EXPECT_EQ(demod.back(), 100);
        for (size_t i = 1; i < demod.size(); ++i) EXPECT_GT(demod[i], demod[i - 1]);
    }
}

// The library's callback: on the calling thread only, whatever threads the stages use, and the
// outcome the same as without it.
TEST(LibraryProgress, CallbackOnTheCallingThreadOnly) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("msg.bin"), tvtest::random_bytes(800, 3)));
    const auto tx = run_program({TOLVANE_TX_BIN, "--mode", "2", "msg.bin", "rec.wav"}, dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    TempDir plain_dir;
    tolvane::DecodeOptions opt;
    const tolvane::DecodeOutcome plain =
        tolvane::decode_file(dir.file("rec.wav"), opt, tolvane::OutputDir(plain_dir.path()));
    ASSERT_EQ(plain.status, 0) << plain.messages;
    for (int threads : {0, 1, 4}) {
        const std::thread::id me = std::this_thread::get_id();
        bool elsewhere = false;
        std::vector<std::string> stages;
        int demod_last = -1;
        opt.threads = threads;
        opt.progress = [&](const char* stage, int pct) {
            if (std::this_thread::get_id() != me) elsewhere = true;
            if (stages.empty() || stages.back() != stage) stages.push_back(stage);
            if (stages.back() == "demodulating") {
                EXPECT_GT(pct, demod_last);
                demod_last = pct;
            }
        };
        TempDir out;
        const tolvane::DecodeOutcome o =
            tolvane::decode_file(dir.file("rec.wav"), opt, tolvane::OutputDir(out.path()));
        EXPECT_FALSE(elsewhere) << threads;
        EXPECT_EQ(demod_last, 100) << threads;
        EXPECT_EQ(stages,
                  (std::vector<std::string>{"reading the recording", "locating leader and trailer",
                                            "demodulating", "decoding blocks"}));
        EXPECT_EQ(o.report, plain.report) << threads;
        EXPECT_EQ(o.messages, plain.messages) << threads;
        EXPECT_EQ(tvtest::read_file(out.file("msg.bin")), tvtest::read_file(dir.file("msg.bin")));
    }
}

struct TxCase {
    const char* label;
    std::vector<std::string> options; // before INPUT and OUTPUT
    bool to_stdout;                   // OUTPUT is '-'
    std::vector<std::string> stages;  // the stages drawn, in order
};

void PrintTo(const TxCase& c, std::ostream* os) {
    *os << c.label;
}

class TxProgress : public ::testing::TestWithParam<TxCase> {};

TEST_P(TxProgress, OneLineThatEndsCleanlyAndTheSameWaveform) {
    const TxCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("notes.txt"), tvtest::random_bytes(2500, 9)));
    auto run = [&](const std::vector<std::string>& extra, const std::string& out) {
        std::vector<std::string> cmd = {TOLVANE_TX_BIN, "--overwrite"};
        cmd.insert(cmd.end(), extra.begin(), extra.end());
        cmd.insert(cmd.end(), c.options.begin(), c.options.end());
        cmd.push_back("notes.txt");
        cmd.push_back(c.to_stdout ? "-" : out);
        auto r = run_program(cmd, dir.path());
        const std::string wav = c.to_stdout ? r.out : tvtest::read_file(dir.file(out));
        return std::make_pair(r, wav);
    };
    const auto [plain, plain_wav] = run({}, "out.wav");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_GT(plain_wav.size(), 44u);
    EXPECT_FALSE(has_control_bytes(plain.err)) << plain.err;
    const auto [off, off_wav] = run({"--no-progress"}, "out.wav");
    EXPECT_EQ(off.err, plain.err);
    EXPECT_TRUE(off_wav == plain_wav);

    auto [on, on_wav] = run({"--progress"}, "out.wav");
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_TRUE(on_wav == plain_wav);
    const Trace t = parse(on.err);
    EXPECT_TRUE(t.well_formed) << on.err;
    EXPECT_TRUE(t.ends_clear) << on.err;
    EXPECT_EQ(t.messages, plain.err);
    EXPECT_EQ(check_stages(t, true), c.stages) << on.err;
    ASSERT_FALSE(t.drawn.empty());
    // The modulation from 0 % to 100 % (rising: check_stages), then the pre-compensation from
    // 0 % in more than a few steps.
    EXPECT_EQ(t.drawn.front().stage, "modulating");
    EXPECT_EQ(t.drawn.front().percent, 0);
    const auto pre = std::find_if(t.drawn.begin(), t.drawn.end(),
                                  [](const Drawn& d) { return d.stage == "pre-compensating"; });
    ASSERT_NE(pre, t.drawn.end());
    EXPECT_EQ(std::prev(pre)->percent, 100);
    EXPECT_EQ(pre->percent, 0);
    EXPECT_GT(t.drawn.end() - pre, 8);
}

const TxCase kTxCases[] = {
    {"file", {}, false, {"modulating", "pre-compensating"}},
    {"stdout", {"--mode", "2"}, true, {"modulating", "pre-compensating"}},
    {"papr",
     {"--papr", "9"},
     false,
     {"modulating", "pre-compensating", "limiting the peak-to-mean ratio"}},
};

INSTANTIATE_TEST_SUITE_P(E2E, TxProgress, ::testing::ValuesIn(kTxCases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace

#endif
