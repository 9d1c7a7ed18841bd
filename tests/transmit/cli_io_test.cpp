// The transmitter's streams: '-' for standard input and output, the summary on standard error, and
// an output that is the input (under any name) refused with the input left intact.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace {

using tvtest::run_program;
using tvtest::TempDir;

// Runs the transmitter binary in throwaway directories and judges it by exit code, captured
// streams and the files left behind. The stream test makes the same recording twice, through named
// files and through dashes with shell redirection, and requires identical bytes. The same-file
// test aims the output at the input under four kinds of name and requires a refusal with the text
// unchanged.
const std::string kTx = TOLVANE_TX_BIN;
const std::string kText = "the notes that must survive\n";

TEST(TxStreams, DashReadsStandardInputAndWritesStandardOutput) {
    TempDir dir;
    ASSERT_TRUE(tvtest::write_file(dir.file("in.txt"), kText));
    const auto file = run_program({kTx, "--name", "in.txt", "in.txt", "file.wav"}, dir.path());
    ASSERT_EQ(file.exit_code, 0) << file.err;
    EXPECT_EQ(file.out, ""); // the summary goes to standard error
    EXPECT_NE(file.err.find("28 bytes as \"in.txt\""), std::string::npos) << file.err;
    EXPECT_NE(file.err.find("pre-compensation check"), std::string::npos) << file.err;

    // The -- ends the options, so both dashes count as operands. The name is given in both runs
    // because it is part of the recorded data; a different one would break the byte comparison
    // below.
    const auto piped = run_program(
        {"/bin/sh", "-c", "exec '" + kTx + "' --name in.txt -- - - < in.txt > piped.wav"},
        dir.path());
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_NE(piped.err.find("-> standard output"), std::string::npos) << piped.err;
    EXPECT_EQ(tvtest::read_file(dir.file("piped.wav")), tvtest::read_file(dir.file("file.wav")));
    EXPECT_EQ(tvtest::list_dir(dir.path()),
              (std::vector<std::string>{"file.wav", "in.txt", "piped.wav"}));
}

TEST(TxStreams, UnknownOptionGetsOneUsageLine) {
    TempDir dir;
    const auto r = run_program({kTx, "--bogus", "a", "b"}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Tolvane-encode-modulate: unknown option --bogus\n"
                     "Usage: Tolvane-encode-modulate [options] INPUT OUTPUT.wav   (--help lists "
                     "the options)\n");
}

TEST(TxSameFile, OutputThatIsTheInputIsRefusedAndTheInputKept) {
    const char* const kinds[] = {"same name", "other spelling", "hard link", "symbolic link"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TempDir dir;
        ASSERT_TRUE(tvtest::write_file(dir.file("notes.txt"), kText));
        std::string out = "notes.txt";
        if (std::string(kind) == "other spelling") out = "./notes.txt";
        if (std::string(kind) == "hard link") {
            // A hard link is the same file under a second name, so comparing paths, even resolved
            // ones, would not reveal the match.
            ASSERT_EQ(::link(dir.file("notes.txt").c_str(), dir.file("hard.wav").c_str()), 0);
            out = "hard.wav";
        }
        if (std::string(kind) == "symbolic link") {
            // The relative target is resolved from the link's own directory, so it reaches
            // notes.txt there.
            ASSERT_EQ(::symlink("notes.txt", dir.file("soft.wav").c_str()), 0);
            out = "soft.wav";
        }
        const auto r = run_program({kTx, "notes.txt", out}, dir.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "Tolvane-encode-modulate: " + out +
                             " is the input file notes.txt; choose another output\n");
        // Both names are read because an output that replaced the link would leave notes.txt
        // intact and show up under the other name.
        EXPECT_EQ(tvtest::read_file(dir.file("notes.txt")), kText);
        EXPECT_EQ(tvtest::read_file(dir.file(out)), kText);
    }
}

} // namespace
