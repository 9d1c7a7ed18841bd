// The progress line: what it draws, when it redraws, how messages and the end clear it, and when
// it is wanted at all.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output/progress.h"

namespace tolvane {
namespace {

// Everything written to a temporary stream so far.
std::string contents(std::FILE* f) {
    std::fflush(f);
    const long end = std::ftell(f);
    std::string s(static_cast<size_t>(end), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(s.data(), 1, s.size(), f), s.size());
    std::fseek(f, 0, SEEK_END);
    return s;
}

TEST(ProgressLine, DrawsInPlaceOnlyWhenSomethingChanges) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        ProgressLine line(f);
        line.clear(); // nothing shown: nothing to clear
        line.show("reading", -1);
        line.show("reading", -1);
        line.show("demodulating", 0);
        line.show("demodulating", 0);
        line.show("demodulating", 7);
        line.show("demodulating", 100);
        line.show("demodulating", 130);   // clamped: the same as 100
        line.show("decoding blocks", -5); // unknown
        const std::string msg = "file x is complete\n";
        line.write(msg.data(), msg.size());
        line.write(msg.data(), msg.size()); // the line is already clear
        line.show("decoding blocks", 50);
        line.clear();
        line.clear();
    }
    EXPECT_EQ(contents(f), "\rreading ...\033[K"
                           "\rdemodulating   0%\033[K"
                           "\rdemodulating   7%\033[K"
                           "\rdemodulating 100%\033[K"
                           "\rdecoding blocks ...\033[K"
                           "\r\033[Kfile x is complete\n"
                           "file x is complete\n"
                           "\rdecoding blocks  50%\033[K"
                           "\r\033[K");
    std::fclose(f);
}

// Forced on or off it does as told; otherwise only a terminal gets it (a pipe, a file and a
// pseudo-terminal's other side are tried).
TEST(ProgressLine, WantedWhenForcedOrOnATerminal) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    EXPECT_TRUE(progress_wanted(true, p[1]));
    EXPECT_FALSE(progress_wanted(false, p[1]));
    EXPECT_FALSE(progress_wanted(std::nullopt, p[1]));
    ::close(p[0]);
    ::close(p[1]);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(progress_wanted(std::nullopt, ::fileno(f)));
    std::fclose(f);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal available";
    const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    EXPECT_TRUE(progress_wanted(std::nullopt, tty));
    EXPECT_FALSE(progress_wanted(false, tty));
    ::close(tty);
    ::close(master);
}

} // namespace
} // namespace tolvane
