// More of the recordings users have: lossy MP3 and OGG/Opus files (written with libsndfile at
// test time, at common rates and bit rates) and WAV files whose header is not the canonical 44
// bytes (extra chunks before the samples, odd-sized chunks with their pad byte, the extensible
// format), from a file and through a pipe. Every one gives back the sent file exactly; a WAV of
// the same samples gives the very report of the canonical file.
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tvtest::run_program;
using tvtest::TempDir;

const std::string kRx = TOLVANE_RX_BIN;

// One transmission shared by every case: 1400 random bytes in mode 1 (6 blocks), as a canonical
// WAV.
class Sent {
  public:
    Sent() {
        body_ = tvtest::random_bytes(1400, 2027);
        EXPECT_TRUE(tvtest::write_file(dir_.file("msg.bin"), body_));
        const auto r = run_program({TOLVANE_TX_BIN, "--mode", "1", "--name", "msg.bin",
                                    dir_.file("msg.bin"), dir_.file("rec.wav")},
                                   dir_.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        wav_ = tvtest::read_file(dir_.file("rec.wav"));
        EXPECT_GT(wav_.size(), 44u);
        EXPECT_EQ(::mkdir(dir_.file("ref").c_str(), 0755), 0);
        EXPECT_TRUE(tvtest::write_file(dir_.file("ref/rec.wav"), wav_));
        rx_ = run_program({kRx, "rec.wav"}, dir_.file("ref"));
        EXPECT_EQ(rx_.exit_code, 0) << rx_.err;
    }
    const std::string& body() const { return body_; }
    const std::string& wav() const { return wav_; }
    // The samples, after the canonical header.
    std::string pcm() const { return wav_.substr(44); }
    // The receiver's run on the canonical file, named rec.wav in its working directory.
    const tvtest::RunResult& rx() const { return rx_; }

  private:
    TempDir dir_;
    std::string body_, wav_;
    tvtest::RunResult rx_;
};

const Sent& sent() {
    static const Sent s;
    return s;
}

// The last message of a run that recovered the transmission intact.
const std::string kIntact = "file msg.bin is complete: all 6 blocks it was built from decoded\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- lossy codecs --------------------------------------------------------------------------

struct CodecCase {
    const char* label;
    const char* file; // name of the encoded recording
    int format;       // libsndfile major format | subtype
    int rate;         // rate of the encoded file (the transmission is resampled to it)
    double level;     // libsndfile's compression level, 0 (best) .. 1 (smallest)
    int kbps_max;     // the encoded file's bit rate is at most this
};

void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.label;
}

class LossyInput : public ::testing::TestWithParam<CodecCase> {};

// The transmission as floats (full scale 1.0) at `rate`, resampled with libsoxr when needed.
std::vector<float> samples_at(int rate) {
    const std::string pcm = sent().pcm();
    std::vector<float> x(pcm.size() / 2);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto lo = static_cast<uint8_t>(pcm[2 * i]);
        const auto hi = static_cast<uint8_t>(pcm[2 * i + 1]);
        x[i] = static_cast<float>(static_cast<int16_t>(lo | (hi << 8))) / 32768.0f;
    }
    if (rate == 11025) return x;
    std::vector<float> y(x.size() * static_cast<size_t>(rate) / 11025 + 16);
    size_t idone = 0, odone = 0;
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_error_t e = soxr_oneshot(11025, rate, 1, x.data(), x.size(), &idone, y.data(),
                                        y.size(), &odone, nullptr, &q, nullptr);
    EXPECT_EQ(e, nullptr);
    y.resize(odone);
    return y;
}

TEST_P(LossyInput, RecoversTheFileExactly) {
    const CodecCase& c = GetParam();
    SF_INFO info{};
    info.samplerate = c.rate;
    info.channels = 1;
    info.format = c.format;
    if (!sf_format_check(&info))
        GTEST_SKIP() << "the installed libsndfile cannot write " << c.label;
    TempDir dir;
    const std::vector<float> x = samples_at(c.rate);
    SNDFILE* f = sf_open(dir.file(c.file).c_str(), SFM_WRITE, &info);
    if (!f)
        GTEST_SKIP() << "the installed libsndfile cannot write " << c.label << ": "
                     << sf_strerror(nullptr);
    double level = c.level;
    EXPECT_EQ(sf_command(f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level), SF_TRUE);
    const auto frames = static_cast<sf_count_t>(x.size());
    EXPECT_EQ(sf_writef_float(f, x.data(), frames), frames);
    ASSERT_EQ(sf_close(f), 0);

    // The bit rate the case stands for (the file is lossy, not the whole PCM).
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(c.file).c_str(), &st), 0);
    const double seconds = static_cast<double>(x.size()) / c.rate;
    EXPECT_LT(static_cast<double>(st.st_size) * 8.0 / seconds / 1000.0, c.kbps_max);

    ASSERT_EQ(::mkdir(dir.file("rx").c_str(), 0755), 0);
    const auto r = run_program({kRx, dir.file(c.file)}, dir.file("rx"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(tvtest::read_file(dir.file("rx/msg.bin")) == sent().body());
    EXPECT_TRUE(ends_with(r.err, kIntact)) << r.err;
    if (c.rate != 11025) {
        EXPECT_NE(r.err.find("resampled from " + std::to_string(c.rate) + " Hz to 11025 Hz"),
                  std::string::npos)
            << r.err;
    }
}

const CodecCase kCodecs[] = {
    {"mp3_11025_32k", "rec.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 11025, 0.5, 40},
    {"mp3_44100_96k", "rec44.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 0.8, 110},
    {"opus_48000_80k", "rec.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 0.7, 90},
    {"opus_16000", "rec16.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 16000, 0.7, 90},
};

INSTANTIATE_TEST_SUITE_P(E2E, LossyInput, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- WAV header layouts --------------------------------------------------------------------

std::string le16(uint16_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

std::string le32(uint32_t v) {
    return le16(static_cast<uint16_t>(v & 0xffff)) + le16(static_cast<uint16_t>(v >> 16));
}

// A chunk: its id, its size and its bytes, with the pad byte an odd size takes.
std::string chunk(const std::string& id, const std::string& body) {
    std::string s = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (body.size() % 2 == 1) s += '\0';
    return s;
}

std::string riff_wave(const std::vector<std::string>& chunks) {
    std::string body = "WAVE";
    for (const std::string& c : chunks) body += c;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// 16-bit mono PCM at 11025 Hz.
std::string fmt_pcm() {
    return chunk("fmt ", le16(1) + le16(1) + le32(11025) + le32(22050) + le16(2) + le16(16));
}

// The same in the extensible layout: 40 bytes, the PCM sub-format's GUID.
std::string fmt_extensible() {
    const char guid[] = "\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71";
    return chunk("fmt ", le16(0xfffe) + le16(1) + le32(11025) + le32(22050) + le16(2) + le16(16) +
                             le16(22) + le16(16) + le32(4) + std::string(guid, 16));
}

// A LIST/INFO chunk with a title of odd length (so the sub-chunk carries a pad byte).
std::string list_info() {
    return chunk("LIST", "INFO" + chunk("INAM", "field rec") + chunk("ISFT", "recorder 2.1"));
}

struct LayoutCase {
    const char* label;
    std::vector<std::string> chunks; // "data" is where the samples go
    bool through_pipe;               // read from standard input through a pipe
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.label;
}

class WavLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WavLayout, SameSamplesSameReport) {
    const LayoutCase& c = GetParam();
    std::vector<std::string> chunks;
    for (const std::string& k : c.chunks)
        chunks.push_back(k == "data" ? chunk("data", sent().pcm()) : k);
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("rec.wav"), riff_wave(chunks)));
    const auto r =
        c.through_pipe
            ? run_program({"/bin/sh", "-c", "cat rec.wav | exec '" + kRx + "' -"}, dir.path())
            : run_program({kRx, "rec.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(tvtest::read_file(dir.file("msg.bin")) == sent().body());
    EXPECT_EQ(tvtest::without_run_summary(r.err), tvtest::without_run_summary(sent().rx().err));
    std::string want = sent().rx().out;
    if (c.through_pipe) // the report names the recording
        for (size_t p; (p = want.find("rec.wav")) != std::string::npos;) want.replace(p, 7, "-");
    EXPECT_EQ(r.out, want);
}

const LayoutCase kLayouts[] = {
    {"list_and_odd_chunk_before_data",
     {fmt_pcm(), list_info(), chunk("odd ", "abc"), "data"},
     false},
    {"list_before_fmt_and_fact",
     {list_info(), fmt_pcm(), chunk("fact", le32(static_cast<uint32_t>(sent().pcm().size() / 2))),
      "data"},
     false},
    {"extensible_format", {fmt_extensible(), "data"}, false},
    {"odd_chunk_through_a_pipe", {fmt_pcm(), chunk("junk", "12345"), list_info(), "data"}, true},
};

INSTANTIATE_TEST_SUITE_P(E2E, WavLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace

#endif
