// Inputs that would make the receiver's memory or time grow without bound: headers that claim
// absurd rates, streams that go on past what can be held, decoded files beyond their bound. Each
// ends plainly with its status, exit value and message, before anything large is allocated.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "driver/decoder.h"
#include "input/audio_file.h"
#include "output/output_dir.h"
#include "tests/common/test_util.h"

namespace tolvane {
namespace {

using tvtest::TempDir;

void put16(std::string& b, uint32_t v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// A PCM WAV of 16-bit samples with a 44-byte header (canonical when mono) that says `rate`, and
// `frames` frames of a low ramp.
std::string pcm_wav(uint32_t rate, int channels, uint32_t frames) {
    const uint32_t bytes = 2 * static_cast<uint32_t>(channels) * frames;
    std::string b = "RIFF";
    put32(b, 36 + bytes);
    b += "WAVEfmt ";
    put32(b, 16);
    put16(b, 1);
    put16(b, static_cast<uint32_t>(channels));
    put32(b, rate);
    put32(b, rate * 2 * static_cast<uint32_t>(channels));
    put16(b, 2 * static_cast<uint32_t>(channels));
    put16(b, 16);
    b += "data";
    put32(b, bytes);
    for (uint32_t i = 0; i < frames * static_cast<uint32_t>(channels); ++i) put16(b, i % 200);
    return b;
}

DecodeOutcome decode(const std::string& path, const DecodeOptions& opt, const TempDir& out) {
    return decode_file(path, opt, OutputDir(out.path()));
}

const std::string kRateRefused = "Sample Frequency is out of range\n\n";
const std::string kTooLong = "the recording is longer than the receiver can hold\n";

std::string rate_line(const std::string& path, const std::string& rate) {
    return path + ": the file says its sample rate is " + rate +
           " Hz; files at 8000 to 384000 Hz are resampled to 11025 Hz (a rate given after the "
           "file name takes its samples at that rate as they are)\n";
}

// A header's rate outside 8000 .. 384000 Hz is refused with status 31 (exit -31) and a line that
// names it, whether the file is read byte for byte (mono) or decoded (stereo); the bounds
// themselves are resampled, and a rate given by the caller takes the samples as they are.
TEST(BoundedInput, HostileHeaderRatesAreRefused) {
    struct Case {
        uint32_t rate;
        int channels;
        bool refused;
    };
    const Case cases[] = {
        {1, 1, true},           {7999, 1, true},  {384001, 1, true},     {1000000000, 1, true},
        {4294967295u, 1, true}, {1, 2, true},     {1000000000, 2, true}, {8000, 1, false},
        {384000, 1, false},     {8000, 2, false},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels);
        TempDir dir;
        const std::string path = dir.file("in.wav");
        ASSERT_TRUE(tvtest::write_file(path, pcm_wav(c.rate, c.channels, 4000)));
        const DecodeOutcome o = decode(path, DecodeOptions{}, dir);
        if (c.refused) {
            EXPECT_EQ(o.status, 31) << label;
            EXPECT_EQ(o.exit_value, -31) << label;
            EXPECT_EQ(o.messages, kRateRefused + rate_line(path, std::to_string(c.rate))) << label;
        } else {
            // Resampled, then no leader in the ramp.
            EXPECT_EQ(o.status, 10) << label;
            EXPECT_NE(o.messages.find(path + ": resampled from " + std::to_string(c.rate) +
                                      " Hz to 11025 Hz\n"),
                      std::string::npos)
                << label << "\n"
                << o.messages;
        }
        EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"in.wav"}) << label;
    }
    // With the rate given, the header's rate is not used: no refusal.
    TempDir dir;
    const std::string path = dir.file("in.wav");
    ASSERT_TRUE(tvtest::write_file(path, pcm_wav(1, 1, 4000)));
    DecodeOptions given;
    given.sample_rate = 11025.0;
    const DecodeOutcome o = decode(path, given, dir);
    EXPECT_EQ(o.status, 10);
    EXPECT_EQ(o.messages.find("sample rate is"), std::string::npos) << o.messages;
}

// Listening refuses the same rates, with the same status and line, before it resamples anything.
TEST(BoundedInput, ListeningRefusesHostileHeaderRates) {
    for (uint32_t rate : {1u, 1000000000u}) {
        TempDir dir;
        const std::string path = dir.file("in.wav");
        ASSERT_TRUE(tvtest::write_file(path, pcm_wav(rate, 1, 4000)));
        const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--listen", path}, dir.path());
        EXPECT_EQ(r.exit_code, 256 - 31) << rate;
        EXPECT_EQ(r.err,
                  "Sample Frequency is out of range\n" + rate_line(path, std::to_string(rate)))
            << rate;
        EXPECT_EQ(tvtest::list_dir(dir.path()), std::vector<std::string>{"in.wav"}) << rate;
    }
}

// Writes `bytes` (or, with `endless`, zeros until the reader goes away) into the FIFO `path`.
class FifoWriter {
  public:
    FifoWriter(const std::string& path, std::string bytes, bool endless)
        : thread_([this, path, bytes = std::move(bytes), endless] {
              const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd < 0) return;
              const std::string zeros(65536, '\0');
              size_t at = 0;
              while (endless || at < bytes.size()) {
                  const char* p = endless ? zeros.data() : bytes.data() + at;
                  const size_t n = endless ? zeros.size() : bytes.size() - at;
                  const ssize_t w = ::write(fd, p, n);
                  if (w < 0 && errno == EINTR) continue;
                  if (w <= 0) break; // the reader closed its end (EPIPE)
                  at += static_cast<size_t>(w);
                  written_ += static_cast<uint64_t>(w);
              }
              ::close(fd);
          }) {}
    ~FifoWriter() { join(); }
    // Waits for the writer: it ends when its bytes are written or when the reader closed the FIFO.
    uint64_t join() {
        if (thread_.joinable()) thread_.join();
        return written_.load();
    }

  private:
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

// A stream (here a FIFO) is held up to max_held_frames samples after its header: one byte more,
// or an endless one, ends with status 18 (exit -18) and a message that says what to do instead;
// the reading stops there.
TEST(BoundedInput, StreamBeyondItsBoundEndsWithItsMessage) {
    ::signal(SIGPIPE, SIG_IGN); // the endless writer learns from EPIPE that the reader is gone
    constexpr int64_t kFrames = 66150; // 6 s
    const int64_t bound = 44 + 2 * kFrames;
    struct Case {
        const char* label;
        int64_t bytes; // -1: endless
        int status;
    };
    const Case cases[] = {
        {"at the bound", bound, 10},
        {"one byte beyond", bound + 1, 18},
        {"endless", -1, 18},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("stream");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        DecodeOptions opt;
        opt.max_held_frames = kFrames;
        FifoWriter w(path, std::string(static_cast<size_t>(c.bytes > 0 ? c.bytes : 0), '\1'),
                     c.bytes < 0);
        const DecodeOutcome o = decode(path, opt, dir);
        const uint64_t written = w.join();
        EXPECT_EQ(o.status, c.status) << c.label;
        EXPECT_EQ(o.exit_value, -c.status) << c.label;
        if (c.status == 18) {
            EXPECT_EQ(o.messages,
                      kTooLong + path +
                          ": a stream that cannot be read again is held in memory, at most 132344 "
                          "bytes (0.1 minutes of 16-bit mono samples at 11025 Hz), and this one "
                          "goes on beyond them; decode it as it comes with --listen, or save it "
                          "to a file first\n")
                << c.label;
            EXPECT_EQ(o.report.find("Sample index"), std::string::npos) << c.label;
        }
        if (c.bytes < 0) {
            // The receiver stopped reading near the bound (the FIFO holds 64 KiB more at most).
            EXPECT_LT(written, static_cast<uint64_t>(bound) + (uint64_t{1} << 20)) << c.label;
        }
    }
}

// A file that is decoded (here stereo) or resampled is held up to max_held_frames frames of the
// file; one frame more ends with status 18 before the stages run.
TEST(BoundedInput, DecodedOrResampledFileBeyondItsBound) {
    struct Case {
        const char* label;
        uint32_t rate;
        int channels;
        int64_t max_frames;
        int status;
    };
    const Case cases[] = {
        {"stereo at the bound", 11025, 2, 4000, 10},
        {"stereo beyond", 11025, 2, 3999, 18},
        {"resampled at the bound", 22050, 1, 4000, 10},
        {"resampled beyond", 22050, 1, 3999, 18},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("in.wav");
        ASSERT_TRUE(tvtest::write_file(path, pcm_wav(c.rate, c.channels, 4000)));
        DecodeOptions opt;
        opt.max_held_frames = c.max_frames;
        const DecodeOutcome o = decode(path, opt, dir);
        EXPECT_EQ(o.status, c.status) << c.label;
        EXPECT_EQ(o.exit_value, -c.status) << c.label;
        if (c.status != 18) continue;
        char minutes[32];
        std::snprintf(minutes, sizeof minutes, "%.1f", 4000.0 / c.rate / 60.0);
        const std::string want =
            kTooLong + path + ": at least 4000 frames (" + minutes + " minutes at " +
            std::to_string(c.rate) +
            " Hz), and a recording that is decoded or resampled is held in memory, at most 3999 "
            "frames; save it as a 16-bit mono WAV at 11025 Hz (read from the file as it is "
            "needed), or decode it as it comes with --listen\n";
        EXPECT_EQ(o.messages, want) << c.label;
    }
}

// read_stream holds exactly what came, up to its bound, across the pieces it reads in.
TEST(BoundedInput, ReadStreamKeepsTheBytesUpToItsBound) {
    ::signal(SIGPIPE,
             SIG_IGN); // a writer beyond the bound learns from EPIPE that it is read no more
    struct Case {
        int64_t bytes, max_bytes;
        bool too_long;
    };
    const int64_t piece = int64_t{4} << 20;
    const Case cases[] = {
        {0, 10, false},
        {10, 10, false},
        {11, 10, true},
        {piece + 3, piece + 3, false},
        {piece + 3, piece + 2, true},
        {2 * piece + 1, 3 * piece, false},
    };
    for (const Case& c : cases) {
        std::string sent(static_cast<size_t>(c.bytes), '\0');
        for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4099);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        std::thread writer([&] {
            size_t at = 0;
            while (at < sent.size()) {
                const ssize_t w = ::write(p[1], sent.data() + at, sent.size() - at);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
            ::close(p[1]);
        });
        std::vector<unsigned char> got;
        int err = -1;
        bool too_long = !c.too_long;
        const bool ok = read_stream(p[0], c.max_bytes, got, err, too_long);
        ::close(p[0]); // a writer still blocked learns that the reader is gone
        writer.join();
        EXPECT_TRUE(ok) << c.bytes;
        EXPECT_EQ(err, 0) << c.bytes;
        EXPECT_EQ(too_long, c.too_long) << c.bytes;
        if (c.too_long) {
            EXPECT_TRUE(got.empty()) << c.bytes;
        } else {
            EXPECT_EQ(std::string(got.begin(), got.end()), sent) << c.bytes;
        }
    }
}

} // namespace
} // namespace tolvane
