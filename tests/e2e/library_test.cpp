// The receiver as a library: a decode in the test's process, into an output directory of its own,
// shows exactly what the receiver program shows when it runs alone in its own directory; two
// decodes may run at the same time on two threads, and the working directory is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "design/design.h"
#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_CH_BIN)

namespace {

using Files = std::map<std::string, std::string>; // name -> bytes

Files files_in(const std::string& dir) {
    Files f;
    for (const std::string& name : tvtest::list_dir(dir))
        f[name] = tvtest::read_file(dir + "/" + name);
    return f;
}

std::string cwd_now() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Makes `dir` the working directory for the scope and restores the previous one after.
class WorkingDir {
  public:
    explicit WorkingDir(const std::string& dir) : old_(cwd_now()) {
        EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    }
    ~WorkingDir() {
        if (!old_.empty()) {
            EXPECT_EQ(::chdir(old_.c_str()), 0);
        }
    }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    std::string old_;
};

// A recording made by the transmitter and the channel, and the receiver program's run on it in a
// directory of its own: the reference a library decode must reproduce.
struct Reference {
    tvtest::ChainCase c;
    tvtest::ChainResult run;
    std::string rec;   // the recording's path, as the program was given it
    Files files;       // what the program left in its directory
    int exit_code = 0; // the program's exit status 0..255
};

tolvane::DecodeOptions program_options() {
    tolvane::DecodeOptions opt;
    opt.program = TOLVANE_RX_BIN; // the program's version line names the path it was run as
    return opt;
}

// The samples of a recording file: the 16-bit little-endian words after the 44-byte header.
std::vector<int16_t> samples_of(const std::string& path) {
    const std::string bytes = tvtest::read_file(path);
    std::vector<int16_t> x;
    for (size_t i = tolvane::hdr_lenb; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        const auto hi = static_cast<unsigned char>(bytes[i + 1]);
        x.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    }
    return x;
}

// The report with its "For data file: " line replaced by a fixed one.
std::string without_file_name(const std::string& report) {
    const std::string tag = "For data file: ";
    const size_t at = report.find(tag);
    if (at == std::string::npos) return report;
    const size_t end = report.find('\n', at);
    return report.substr(0, at) + tag + "NAME" + report.substr(end);
}

class Library : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = std::make_unique<tvtest::TempDir>();
        // A mode-1 transmission through offset, clock error (a second demodulator pass) and noise,
        // recovered whole; and a noisy mode-0 one with a bad block, which leaves block files.
        const std::vector<tvtest::ChainCase> cases = {
            {"mode1_offset_clock_noise",
             1,
             tvtest::random_bytes(2000, 21),
             "notes.txt",
             {},
             {"--offset", "37", "--clock", "1.002", "--snr", "18", "--seed", "1"}},
            {"mode0_bad_block",
             0,
             tvtest::random_bytes(1500, 7),
             "msg.bin",
             {},
             {"--snr", "4.2", "--seed", "5"}},
        };
        refs_ = std::make_unique<std::vector<Reference>>();
        for (const auto& c : cases) {
            const std::string dir = root_->file(c.label);
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
            Reference r;
            r.c = c;
            r.run = tvtest::run_chain(c, dir);
            ASSERT_EQ(r.run.tx.exit_code, 0) << r.run.tx.err;
            ASSERT_EQ(r.run.ch.exit_code, 0) << r.run.ch.err;
            r.rec = dir + "/rec.wav";
            r.files = files_in(r.run.rx_dir);
            r.exit_code = r.run.rx.exit_code;
            refs_->push_back(std::move(r));
        }
    }
    static void TearDownTestSuite() {
        refs_.reset();
        root_.reset();
    }

    void SetUp() override {
        ASSERT_NE(refs_, nullptr);
        ASSERT_EQ(refs_->size(), 2u);
    }

    static const std::vector<Reference>& refs() { return *refs_; }

  private:
    static std::unique_ptr<tvtest::TempDir> root_;
    static std::unique_ptr<std::vector<Reference>> refs_;
};

std::unique_ptr<tvtest::TempDir> Library::root_;
std::unique_ptr<std::vector<Reference>> Library::refs_;

// The references are the runs they are meant to be: one clean recovery after a second pass, one
// with a bad block and its block files.
TEST_F(Library, ReferenceRunsAreTheIntendedCases) {
    const Reference& a = refs()[0];
    EXPECT_EQ(a.exit_code, 0) << a.run.rx.err;
    EXPECT_NE(a.run.rx.out.find("Starting pass number 2 through the demodulator.\n"),
              std::string::npos);
    EXPECT_EQ(a.files, (Files{{"notes.txt", a.c.body}}));

    const Reference& b = refs()[1];
    EXPECT_GE(b.exit_code, 1);
    EXPECT_LE(b.exit_code, 222);
    ASSERT_TRUE(b.files.count("msg.bin")) << b.run.rx.err;
    EXPECT_GT(b.files.size(), 2u); // block files beside the recovered file
    EXPECT_NE(b.run.rx.out.find(tvtest::summary_line(b.exit_code, 6)), std::string::npos)
        << b.run.rx.out;
}

// Both recordings decoded at the same time on two threads, each into its own directory: every
// thread sees exactly what the program showed when it ran alone.
TEST_F(Library, TwoDecodesOnTwoThreadsMatchSeparateRuns) {
    tvtest::TempDir out;
    const std::string before = cwd_now();
    std::vector<std::string> dirs;
    for (const Reference& r : refs()) {
        dirs.push_back(out.file(r.c.label));
        ASSERT_EQ(::mkdir(dirs.back().c_str(), 0755), 0);
    }
    const tolvane::DecodeOptions opt = program_options();
    std::vector<tolvane::DecodeOutcome> got(refs().size());
    std::latch start(static_cast<std::ptrdiff_t>(refs().size()));
    {
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < refs().size(); ++i) {
            threads.emplace_back([&, i] {
                const tolvane::OutputDir dir(dirs[i]);
                start.arrive_and_wait();
                got[i] = tolvane::decode_file(refs()[i].rec, opt, dir);
            });
        }
    }
    EXPECT_EQ(cwd_now(), before);
    for (size_t i = 0; i < refs().size(); ++i) {
        const Reference& r = refs()[i];
        const tolvane::DecodeOutcome& o = got[i];
        SCOPED_TRACE(r.c.label);
        EXPECT_EQ(o.report, r.run.rx.out);
        EXPECT_EQ(o.messages, r.run.rx.err);
        EXPECT_EQ(o.exit_value & 0xFF, r.exit_code);
        EXPECT_EQ(o.recovered, r.c.name);
        EXPECT_TRUE(r.files.count(o.recovered));
        EXPECT_EQ(o.bytes_written, static_cast<int64_t>(r.files.at(r.c.name).size()));
        EXPECT_NE(o.report.find(tvtest::summary_line(o.nbad, o.blocks)), std::string::npos);
        EXPECT_EQ(files_in(dirs[i]), r.files);
    }
}

// Samples given from memory decode as the file does: the same report but for the name it shows,
// the same messages, outcome and files.
TEST_F(Library, DecodeSamplesMatchesDecodeFile) {
    const tolvane::DecodeOptions opt = program_options();
    for (const Reference& r : refs()) {
        SCOPED_TRACE(r.c.label);
        tvtest::TempDir from_file, from_memory;
        const tolvane::DecodeOutcome f =
            tolvane::decode_file(r.rec, opt, tolvane::OutputDir(from_file.path()));
        const std::vector<int16_t> x = samples_of(r.rec);
        const tolvane::DecodeOutcome m =
            tolvane::decode_samples(x.data(), static_cast<int64_t>(x.size()), "captured samples",
                                    opt, tolvane::OutputDir(from_memory.path()));
        EXPECT_NE(m.report.find("For data file: captured samples\n"), std::string::npos);
        EXPECT_NE(f.report.find("For data file: " + r.rec + "\n"), std::string::npos);
        EXPECT_EQ(without_file_name(m.report), without_file_name(f.report));
        EXPECT_EQ(m.messages, f.messages);
        EXPECT_EQ(m.status, f.status);
        EXPECT_EQ(m.nbad, f.nbad);
        EXPECT_EQ(m.exit_value, f.exit_value);
        EXPECT_EQ(m.blocks, f.blocks);
        EXPECT_EQ(m.recovered, f.recovered);
        EXPECT_EQ(m.bytes_written, f.bytes_written);
        EXPECT_EQ(files_in(from_memory.path()), files_in(from_file.path()));
        EXPECT_EQ(files_in(from_file.path()), r.files);
    }
}

// Decodes into an output directory create nothing in the working directory and do not change it,
// also when the directory cannot be opened.
TEST_F(Library, WorkingDirectoryLeftUntouched) {
    tvtest::TempDir cwd, out;
    WorkingDir here(cwd.path());
    const std::string before = cwd_now();
    const tolvane::DecodeOptions opt = program_options();
    const Reference& r = refs()[1]; // the run that leaves the most files
    {
        const tolvane::OutputDir dir(out.path());
        const tolvane::DecodeOutcome o = tolvane::decode_file(r.rec, opt, dir);
        EXPECT_EQ(o.exit_value & 0xFF, r.exit_code);
    }
    EXPECT_EQ(files_in(out.path()), r.files);
    {
        tvtest::TempDir out2;
        const std::vector<int16_t> x = samples_of(r.rec);
        const tolvane::DecodeOutcome o =
            tolvane::decode_samples(x.data(), static_cast<int64_t>(x.size()), "samples", opt,
                                    tolvane::OutputDir(out2.path()));
        EXPECT_EQ(o.exit_value & 0xFF, r.exit_code);
        EXPECT_EQ(files_in(out2.path()), r.files);
    }
    {
        // A directory that cannot be opened does not stop the demodulation and the framing
        // (nothing is written before the file), but it ends the run where the file would be
        // written; nothing falls back to the working directory.
        const tolvane::OutputDir missing(out.file("missing"));
        const tolvane::DecodeOutcome o = tolvane::decode_file(r.rec, opt, missing);
        EXPECT_EQ(o.status, 8);
        EXPECT_EQ(o.exit_value, -8);
        EXPECT_EQ(tvtest::without_quality_line(o.messages), "Couldn't open file for output\n");
        EXPECT_NE(o.report.find("Results of best fit straight lines"), std::string::npos);
        EXPECT_EQ(o.recovered, "");
    }
    EXPECT_EQ(cwd_now(), before);
    EXPECT_TRUE(tvtest::list_dir(cwd.path()).empty());
}

} // namespace

#endif
