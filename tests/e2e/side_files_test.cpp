// The files a run writes beside the recovered one (--json, --plot, --keep-partial): every path is
// checked before any work, so that none lands on the recording, on another file of the run or on
// an existing file; the recovered file keeps off their names; each is put in place whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "output/stale_files.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tvtest::TempDir;

const char kBanner[] = "\nTolvane-demod-decode version 2003Jun02\n"
                       "Demodulates and decodes a recorded multi-carrier data transmission\n"
                       "and recovers the transmitted file.\n"
                       "This program comes with no warranty.\n\n";

// A two-block mode-0 recording of 400 bytes sent as d.bin, made once.
struct Sent {
    TempDir dir;
    std::string body, wav;
    Sent() {
        body = tvtest::random_bytes(400, 29);
        const std::string in = dir.file("in.bin");
        wav = dir.file("r.wav");
        EXPECT_TRUE(tvtest::write_file(in, body));
        const auto r = tvtest::run_program(
            {TOLVANE_TX_BIN, "--mode", "0", "--name", "d.bin", in, wav}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
};
const Sent& sent() {
    static const Sent s;
    return s;
}

// Every entry of a directory with its contents ("<dir>" for a directory).
std::vector<std::pair<std::string, std::string>> snapshot(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> v;
    for (const std::string& n : tvtest::list_dir(dir)) {
        struct stat st {};
        const std::string p = dir + "/" + n;
        ::lstat(p.c_str(), &st);
        v.emplace_back(n, S_ISDIR(st.st_mode) ? "<dir>" : tvtest::read_file(p));
    }
    return v;
}

struct RefusedCase {
    const char* label;
    std::vector<std::string> args;                          // before the recording, r.wav
    std::vector<std::pair<std::string, std::string>> files; // made first: name, contents
    std::string why;                                        // the line after the status line
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// The run stops at once with status 8, says which path and why, and leaves every file (the
// recording among them) as it was and nothing new.
TEST_P(Refused, BeforeAnyWorkWithEveryFileAsItWas) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0755), 0);
    for (const auto& [name, bytes] : c.files)
        ASSERT_TRUE(tvtest::write_file(dir.file(name), bytes));
    const auto before = snapshot(dir.path());
    std::vector<std::string> argv = {TOLVANE_RX_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("r.wav");
    const auto r = tvtest::run_program(argv, dir.path());
    EXPECT_EQ(r.exit_code, 256 - 8);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, "Couldn't open file for output\n" + c.why + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

const RefusedCase kRefused[] = {
    {"json_is_the_recording",
     {"--json", "r.wav"},
     {},
     "--json r.wav: that is the recording being decoded"},
    {"json_is_the_recording_overwrite",
     {"--overwrite", "--json", "./r.wav"},
     {},
     "--json ./r.wav: that is the recording being decoded"},
    {"keep_partial_is_the_recording",
     {"--listen", "--keep-partial", "r.wav"},
     {},
     "--keep-partial r.wav: that is the recording being decoded"},
    {"keep_partial_and_json_one_file",
     {"--listen", "--json", "k.wav", "--keep-partial", "k.wav"},
     {},
     "--keep-partial k.wav: the same file as --json k.wav"},
    {"json_and_plot_one_file",
     {"--plot", "x.png", "--json", "./x.png"},
     {},
     "--plot x.png: the same file as --json ./x.png"},
    {"json_exists",
     {"--json", "s.json"},
     {{"s.json", "old"}},
     "--json s.json: the file exists (--overwrite replaces it)"},
    {"json_is_a_directory", {"--json", "adir"}, {}, "--json adir: Is a directory"},
    {"json_ends_in_a_slash", {"--json", "adir/"}, {}, "--json adir/: Is a directory"},
    {"json_in_a_missing_directory",
     {"--json", "none/j.json"},
     {},
     "--json none/j.json: No such file or directory"},
    {"json_under_a_file",
     {"--json", "s.json/j.json"},
     {{"s.json", "old"}},
     "--json s.json/j.json: Not a directory"},
    {"plot_exists",
     {"--plot", "p.svg"},
     {{"p.svg", "<svg/>"}},
     "--plot p.svg: the file exists (--overwrite replaces it)"},
    {"output_directory_under_a_file",
     {"-o", "s.json/deeper"},
     {{"s.json", "old"}},
     "output directory s.json/deeper: Not a directory"},
    {"json_in_a_directory_made_for_the_run",
     {"-o", "made", "--json", "made/adir/j.json"},
     {},
     "--json made/adir/j.json: No such file or directory"},
};

INSTANTIATE_TEST_SUITE_P(E2E, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.label); });

// -o makes every missing level; a run refused afterwards removes again the levels it made.
TEST(SideFiles, OutputDirectoryMadeWithEveryLevel) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "-q", "-o", "a/b/c", "r.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tvtest::read_file(dir.file("a/b/c/d.bin")), sent().body);
    const auto refused = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "-o", "x/y", "--json", "x/y/none/j.json", "r.wav"}, dir.path());
    EXPECT_EQ(refused.exit_code, 256 - 8);
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"a", "r.wav"}));
}

// A killed run's leftovers (its marked temporary and empty reservation) are removed by the next
// run in the directory even when that run is refused at the start.
TEST(SideFiles, RefusedRunStillRemovesAKilledRunsLeftovers) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    ASSERT_TRUE(tvtest::write_file(dir.file("d.bin"), ""));
    ASSERT_TRUE(tvtest::write_file(dir.file("s.json"), "old"));
    struct stat reserved {};
    ASSERT_EQ(::stat(dir.file("d.bin").c_str(), &reserved), 0);
    const int fd = ::open(dir.file(".d.bin.part").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    if (!tolvane::mark_run_file(fd, &reserved) ||
        ::fgetxattr(fd, tolvane::kRunAttribute, nullptr, 0) < 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps no user attributes";
    }
    ::close(fd); // the run is gone
    const auto r = tvtest::run_program({TOLVANE_RX_BIN, "--json", "s.json", "r.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 256 - 8) << r.err;
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"r.wav", "s.json"}));
}

// A run refused at the start still leaves the summary asked for, when its own path is sound:
// a script learns why from it as from any failed run.
TEST(SideFiles, RefusedRunStillWritesItsSummary) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    for (const std::string& json : {std::string("j.json"), std::string("-")}) {
        SCOPED_TRACE(json);
        const auto r = tvtest::run_program(
            {TOLVANE_RX_BIN, "-o", "r.wav/deeper", "--json", json, "r.wav"}, dir.path());
        EXPECT_EQ(r.exit_code, 256 - 8);
        const std::string text = json == "-" ? r.out : tvtest::read_file(dir.file("j.json"));
        const auto j = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << text;
        EXPECT_EQ(j["result"], "failed");
        EXPECT_EQ(j["status"], 8);
        EXPECT_EQ(j["exit_value"], -8);
        EXPECT_EQ(j["message"], "Couldn't open file for output");
    }
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"j.json", "r.wav"}));
}

// A disk that takes nothing more (a file size limit of 0): the block files that could not get
// their bytes are removed rather than left short, so no file claims a good block's bytes it does
// not hold; the run says it failed.
TEST(SideFiles, FullDiskLeavesNoShortBlockFile) {
    TempDir dir;
    std::string wav = tvtest::read_file(sent().wav);
    // Block 1 silenced: a damaged file whose good block 0 is kept in a block file of its own.
    const size_t block1 = 44 + 2 * (6331 + 27900 + 3000);
    for (size_t i = block1; i < block1 + 2 * 20000 && i < wav.size(); ++i) wav[i] = 0;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), wav));
    const auto free_disk =
        tvtest::run_program({TOLVANE_RX_BIN, "-q", "-o", "a", "r.wav"}, dir.path());
    ASSERT_EQ(free_disk.exit_code, 1) << free_disk.err;
    ASSERT_TRUE(tvtest::file_exists(dir.file("a/d.bin000")));
    ::mkdir(dir.file("b").c_str(), 0755);
    const auto full = tvtest::run_program(
        // (The limit is the receiver's alone: its messages reach the test through a pipe.)
        {"/bin/sh", "-c",
         std::string("(trap '' XFSZ; ulimit -f 0; exec ") + TOLVANE_RX_BIN +
             " -q -o b r.wav) 2>&1 | cat >&2"},
        dir.path());
    EXPECT_NE(full.err.find("error trying to save decoded block in separate file"),
              std::string::npos)
        << full.err;
    for (const std::string& f : tvtest::list_dir(dir.file("b")))
        EXPECT_EQ(f.find("d.bin0"), std::string::npos) << "left: " << f;
}

// The summary under the name the file was sent with: the recovered file takes the next name, and
// the summary names it as it is on disk.
TEST(SideFiles, RecoveredFileKeepsOffTheSummarysName) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    const auto r =
        tvtest::run_program({TOLVANE_RX_BIN, "-q", "--json", "d.bin", "r.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("d.bin is taken: the file goes to d.bin.1\n"), std::string::npos) << r.err;
    EXPECT_EQ(tvtest::list_dir(dir.path()),
              (std::vector<std::string>{"d.bin", "d.bin.1", "r.wav"}));
    EXPECT_EQ(tvtest::read_file(dir.file("d.bin.1")), sent().body);
    const auto j = nlohmann::json::parse(tvtest::read_file(dir.file("d.bin")), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["result"], "intact");
    EXPECT_EQ(j["file"]["name"], "d.bin.1");
}

// --overwrite gives up the summary's old file (and the recovered file's), never the recording;
// nothing else appears (no temporary is left).
TEST(SideFiles, OverwriteReplacesTheOldSummary) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    ASSERT_TRUE(tvtest::write_file(dir.file("s.json"), "old"));
    ASSERT_TRUE(tvtest::write_file(dir.file("d.bin"), "old data"));
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "--overwrite", "--json", "s.json", "r.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"d.bin", "r.wav", "s.json"}));
    EXPECT_EQ(tvtest::read_file(dir.file("d.bin")), sent().body);
    EXPECT_EQ(tvtest::read_file(dir.file("r.wav")), tvtest::read_file(sent().wav));
    const auto j = nlohmann::json::parse(tvtest::read_file(dir.file("s.json")), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["file"]["name"], "d.bin");
}

// A FIFO (as /dev/stdout or a pipe a script reads) takes the summary as it is: it stays a FIFO.
TEST(SideFiles, SummaryIntoAFifoIsWrittenThroughIt) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("r.wav"), tvtest::read_file(sent().wav)));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const int rd = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    const auto r =
        tvtest::run_program({TOLVANE_RX_BIN, "-q", "--json", "fifo", "r.wav"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::string got(65536, '\0');
    const ssize_t n = ::read(rd, got.data(), got.size());
    ::close(rd);
    ASSERT_GT(n, 0);
    got.resize(static_cast<size_t>(n));
    const auto j = nlohmann::json::parse(got, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << got;
    EXPECT_EQ(j["file"]["name"], "d.bin");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"d.bin", "fifo", "r.wav"}));
}

// The audio of a transmission cut off by the end of listening is kept whole under its name, with
// no temporary left beside it.
TEST(SideFiles, KeptPartialAudioIsPutInPlaceWhole) {
    TempDir dir;
    const std::string wav = tvtest::read_file(sent().wav);
    const size_t half = 44 + (wav.size() - 44) / 4 * 2;
    ASSERT_TRUE(tvtest::write_file(dir.file("cut.wav"), wav.substr(0, half)));
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "-q", "--listen", "--keep-partial", "k.wav", "cut.wav"}, dir.path());
    EXPECT_NE(r.err.find("is in k.wav"), std::string::npos) << r.err;
    EXPECT_EQ(tvtest::list_dir(dir.path()), (std::vector<std::string>{"cut.wav", "k.wav"}));
    const std::string kept = tvtest::read_file(dir.file("k.wav"));
    ASSERT_GT(kept.size(), 44u);
    EXPECT_EQ(kept.substr(0, 4), "RIFF");
    // Its samples are the recording's own, from the leader on.
    const std::string tail = kept.substr(kept.size() - 2000);
    EXPECT_NE(wav.substr(0, half).find(tail), std::string::npos);
}

} // namespace

#endif
