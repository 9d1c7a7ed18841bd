// Listening live through a pipe: a writer feeds a noisy stream with three transmissions faster
// than real time, and the receiver writes each file once its trailer has passed, stops at
// --duration, and gives the same files and reports as the scan of the stream as one recording.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/listen_stream.h"
#include "tests/common/test_util.h"
#include "tests/e2e/listen_receiver.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN)

namespace {

using tvtest::Receiver;

constexpr int kRate = 11025;

// The report without what names the run (banner, data file, transmission headings) and without
// blank lines: the stages' own lines, transmission after transmission.
std::string stage_lines(const std::string& report) {
    std::istringstream in(report);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("Tolvane-demod-decode version", 0) == 0 ||
            line.rfind("Demodulates and decodes", 0) == 0 ||
            line.rfind("and recovers the transmitted", 0) == 0 ||
            line.rfind("This program comes with", 0) == 0 || line.rfind("For data file:", 0) == 0 ||
            line.rfind("\tusing version", 0) == 0 || line.rfind("Transmission ", 0) == 0)
            continue;
        out += line + "\n";
    }
    return out;
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                        const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

const std::vector<tvtest::StreamPiece> kThree = {
    {0, "first.bin", 1500, 11, -1}, {2, "second.txt", 500, 12, -1}, {1, "third", 200, 13, -1}};

TEST(ListenConcurrency, PipeStreamFilesAppearAsEachTrailerPassesThenDurationEnds) {
    ::signal(SIGPIPE, SIG_IGN);
    tvtest::TempDir dir;
    const auto st =
        tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(), kThree, 2.0, 3.0, 2.0, 20.0, 7);
    const int64_t n = static_cast<int64_t>(st.samples.size());
    // Listening stops 4 s after the stream's transmissions; the writer goes on with noise.
    const double duration = static_cast<double>(n) / kRate + 4.0;
    const std::string rx = dir.file("rx"), json = dir.file("records.json");
    ::mkdir(rx.c_str(), 0777);
    Receiver r({TOLVANE_RX_BIN, "-o", rx, "--listen", "--duration", std::to_string(duration),
                "--json", json, "-"},
               dir.path(), dir.file("report.txt"));
    // The header of a stream whose length is not known, as a recorder writing a pipe gives it.
    std::string header = tvtest::canonical_wav({}).substr(0, 44);
    for (int i : {4, 5, 6, 7, 40, 41, 42, 43}) header[static_cast<size_t>(i)] = '\xff';
    ASSERT_TRUE(r.write_bytes(header));

    // 50 times real time: 0.2 s of audio every 4 ms.
    const size_t chunk = kRate / 5;
    auto feed = [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; i += static_cast<int64_t>(chunk)) {
            const size_t k = static_cast<size_t>(std::min<int64_t>(chunk, to - i));
            if (!r.write(st.samples.data() + i, k)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        return true;
    };
    int64_t pos = 0;
    for (size_t k = 0; k < kThree.size(); ++k) {
        // One second past the end of the transmission's audio (its trailer, the transmitter's
        // silence after it), then the writer waits: the file must come without more input.
        const int64_t upto = st.ends[k] + kRate;
        ASSERT_TRUE(feed(pos, upto));
        pos = upto;
        ASSERT_TRUE(r.wait_line("transmission " + std::to_string(k + 1) + " decoded: file " +
                                kThree[k].name))
            << "transmission " << k + 1;
        EXPECT_EQ(tvtest::read_file(rx + "/" + kThree[k].name), st.bodies[k]) << kThree[k].name;
        // Nothing of a later transmission has been heard yet.
        EXPECT_EQ(lines_starting(r.lines(), "leader at").size(), k + 1);
    }
    ASSERT_TRUE(feed(pos, n));
    // More noise than --duration lets in: the receiver stops by itself and closes the pipe.
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0.0, 500.0);
    std::vector<int16_t> noise(chunk);
    bool open = true;
    for (int i = 0; i < 40 * 5 && open; ++i) {
        for (auto& v : noise) v = static_cast<int16_t>(std::lround(g(rng)));
        open = r.write(noise.data(), noise.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    r.close_input();
    EXPECT_EQ(r.wait(), 0);
    const auto lines = r.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(lines_starting(lines, "listening ended after ").size(), 1u) << all;
    EXPECT_EQ(lines.back(), "3 transmissions: 3 intact, 0 damaged") << all;

    // One record per transmission, each with its section in the stream.
    const auto records = split_lines(tvtest::read_file(json));
    ASSERT_EQ(records.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const auto j = nlohmann::json::parse(records[k]);
        EXPECT_EQ(j["result"], "intact");
        EXPECT_EQ(j["file"]["name"], kThree[k].name);
        EXPECT_LT(j["section"]["last"].get<int64_t>(), st.ends[k] + kRate);
    }

    // The same stream as one recording, scanned: the same files, reports and final lines.
    ASSERT_TRUE(tvtest::write_file(dir.file("stream.wav"), tvtest::canonical_wav(st.samples)));
    const std::string scan_dir = dir.file("scan");
    const auto s = tvtest::run_program(
        {TOLVANE_RX_BIN, "-o", scan_dir, "--scan", dir.file("stream.wav")}, dir.path());
    EXPECT_EQ(s.exit_code, 0) << s.err;
    EXPECT_EQ(tvtest::list_dir(scan_dir), tvtest::list_dir(rx));
    for (const auto& p : kThree)
        EXPECT_EQ(tvtest::read_file(scan_dir + "/" + p.name), tvtest::read_file(rx + "/" + p.name));
    EXPECT_EQ(stage_lines(tvtest::read_file(dir.file("report.txt"))), stage_lines(s.out));
    EXPECT_EQ(lines_starting(lines, "file "), lines_starting(split_lines(s.err), "file "));
    EXPECT_EQ(lines_starting(lines, "signal quality"),
              lines_starting(split_lines(s.err), "signal quality"));
}

TEST(ListenConcurrency, InterruptAbandonsTheTransmissionBeingReceivedAndKeepsItsAudio) {
    ::signal(SIGPIPE, SIG_IGN);
    tvtest::TempDir dir;
    // A transmission cut two blocks after its leader: no trailer comes.
    const auto st = tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(),
                                               {{0, "cut.bin", 1500, 3, 5513 + 2 * 27900}}, 2.0,
                                               0.0, 1.0, 20.0, 9);
    Receiver r({TOLVANE_RX_BIN, "--listen", "--keep-partial", "partial.wav", "-"}, dir.path(),
               dir.file("report.txt"));
    ASSERT_TRUE(r.write_bytes(tvtest::canonical_wav({}).substr(0, 44)));
    ASSERT_TRUE(r.write(st.samples.data(), st.samples.size()));
    ASSERT_TRUE(r.wait_line("leader at"));
    // The pipe stays open: only the interrupt ends the listening.
    r.signal(SIGINT);
    EXPECT_EQ(r.wait(), 128 + SIGINT); // interrupted, not failed (the abandoned one would be -11)
    const auto lines = r.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    const auto ab = lines_starting(lines, "the transmission whose leader was at ");
    ASSERT_EQ(ab.size(), 1u) << all;
    EXPECT_NE(ab[0].find("listening ended before its trailer"), std::string::npos) << ab[0];
    const size_t at = ab[0].find("(samples ");
    ASSERT_NE(at, std::string::npos) << ab[0];
    const int64_t first = std::stoll(ab[0].substr(at + 9));
    ASSERT_GE(lines.size(), 2u) << all;
    EXPECT_EQ(lines[lines.size() - 2], "1 transmission: 0 intact, 0 damaged, 1 failed") << all;
    EXPECT_EQ(lines.back(), "interrupted by SIGINT") << all;
    // The kept audio is the stream's, from the section's first sample on, past the leader (how
    // much of the rest the receiver had read when the interrupt came is not fixed).
    const std::string wav = tvtest::read_file(dir.file("partial.wav"));
    ASSERT_GT(wav.size(), 44u);
    std::vector<int16_t> kept((wav.size() - 44) / 2);
    for (size_t i = 0; i < kept.size(); ++i)
        kept[i] = static_cast<int16_t>(static_cast<uint8_t>(wav[44 + 2 * i]) |
                                       (static_cast<uint8_t>(wav[45 + 2 * i]) << 8));
    ASSERT_LE(first + static_cast<int64_t>(kept.size()), static_cast<int64_t>(st.samples.size()));
    EXPECT_GE(first + static_cast<int64_t>(kept.size()), 2 * kRate + 5513 + 4846);
    EXPECT_LT(first, 2 * kRate + 5513);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), st.samples.begin() + first));
    EXPECT_EQ(wav.substr(0, 44), tvtest::canonical_wav(kept).substr(0, 44));
}

struct InputCase {
    std::string label;
    std::vector<std::string> sox; // sox options for the output (empty: the canonical 11025 Hz WAV)
    std::string ext;              // the converted file's extension
    bool raw = false;             // the stream is the samples alone
    bool fifo = false;            // given as a FIFO's path instead of standard input
    std::string note;             // a line expected on standard error ("" none)
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.label;
}

class ListenInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ListenInput, StreamFormsAreReadAsTheyCome) {
    ::signal(SIGPIPE, SIG_IGN);
    const InputCase& c = GetParam();
    tvtest::TempDir dir;
    const auto st = tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(),
                                               {{1, "msg.bin", 400, 21, -1}}, 1.0, 0.0, 1.0, 30.0);
    const std::string wav = dir.file("in.wav");
    ASSERT_TRUE(tvtest::write_file(wav, tvtest::canonical_wav(st.samples)));
    std::string bytes;
    if (c.raw) {
        bytes = tvtest::read_file(wav).substr(44);
    } else if (c.sox.empty()) {
        bytes = tvtest::read_file(wav);
    } else {
        std::vector<std::string> argv{"/usr/bin/sox", wav};
        argv.insert(argv.end(), c.sox.begin(), c.sox.end());
        argv.push_back(dir.file("conv." + c.ext));
        const auto r = tvtest::run_program(argv, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        bytes = tvtest::read_file(dir.file("conv." + c.ext));
    }
    const std::string fifo = dir.file("fifo");
    if (c.fifo) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    Receiver r({TOLVANE_RX_BIN, "--listen", c.fifo ? fifo : "-"}, dir.path(),
               dir.file("report.txt"));
    if (c.fifo) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    } else {
        ASSERT_TRUE(r.write_bytes(bytes));
    }
    r.close_input();
    EXPECT_EQ(r.wait(), 0);
    const auto lines = r.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_EQ(tvtest::read_file(dir.file("msg.bin")), st.bodies[0]) << all;
    EXPECT_EQ(lines.back(), "1 transmission: 1 intact, 0 damaged") << all;
    if (!c.note.empty()) {
        EXPECT_NE(all.find(c.note), std::string::npos) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ListenInput,
    ::testing::Values(InputCase{"canonical", {}, "", false, false, ""},
                      InputCase{"canonical_fifo", {}, "", false, true, ""},
                      InputCase{"canonical_48k",
                                {"-r", "48000"},
                                "wav",
                                false,
                                false,
                                "resampled from 48000 Hz to 11025 Hz"},
                      InputCase{"float_stereo_44k1",
                                {"-e", "floating-point", "-b", "32", "-c", "2", "-r", "44100"},
                                "wav",
                                false,
                                false,
                                "2 channels; listening to channel 1"},
                      InputCase{"au_16bit", {"-b", "16"}, "au", false, false, ""},
                      InputCase{"raw", {}, "", true, false, "not a recognised audio stream"}),
    [](const ::testing::TestParamInfo<InputCase>& i) { return i.param.label; });

} // namespace

#endif
