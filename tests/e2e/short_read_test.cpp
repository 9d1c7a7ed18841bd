// A recording that cannot be read to its end while it is decoded (a failing disk, a file cut
// short by another program): the run says so before its outcome, and does not call a file
// complete that the missing samples held.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "driver/decoder.h"
#include "output/output_dir.h"
#include "tests/common/test_util.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tvtest::TempDir;

TEST(ShortRead, FileCutWhileItIsReadIsSaidAndNotDecodedAsWhole) {
    TempDir dir;
    const std::string sent = tvtest::random_bytes(1500, 7);
    ASSERT_TRUE(tvtest::write_file(dir.file("msg.bin"), sent));
    const auto tx =
        tvtest::run_program({TOLVANE_TX_BIN, "--mode", "0", "msg.bin", "rec.wav"}, dir.path());
    ASSERT_EQ(tx.exit_code, 0) << tx.err;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("rec.wav").c_str(), &st), 0);
    const off_t cut = 44 + 2 * ((st.st_size - 44) / 4);
    for (const bool scan : {false, true}) {
        // Made whole again for each run, then cut at the run's first stage.
        ASSERT_EQ(
            tvtest::run_program(
                {TOLVANE_TX_BIN, "--mode", "0", "--overwrite", "msg.bin", "rec.wav"}, dir.path())
                .exit_code,
            0);
        tolvane::DecodeOptions opt;
        opt.scan = scan;
        bool cut_done = false;
        opt.progress = [&](const char*, int) {
            if (!cut_done) cut_done = ::truncate(dir.file("rec.wav").c_str(), cut) == 0;
        };
        TempDir out;
        const tolvane::DecodeOutcome o =
            tolvane::decode_file(dir.file("rec.wav"), opt, tolvane::OutputDir(out.path()));
        ASSERT_TRUE(cut_done);
        EXPECT_NE(o.exit_value, 0) << scan;
        const std::string said = "the recording ended at byte " + std::to_string(cut) +
                                 " while it was read, shorter than when the run began: the "
                                 "samples from there on were taken as missing\n";
        EXPECT_NE(o.messages.find(said), std::string::npos) << scan << "\n" << o.messages;
        EXPECT_FALSE(tvtest::file_exists(out.file("msg.bin")) &&
                     tvtest::read_file(out.file("msg.bin")) == sent)
            << scan;
    }
}

} // namespace

#endif
