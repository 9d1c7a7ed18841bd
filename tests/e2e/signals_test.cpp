// A signal ends a run soon, whatever stage it is in, with 128 + the signal and nothing left
// behind; a run killed outright leaves files that the next run in the directory removes, and
// nothing of the user's. The bound on the time to exit is loose (it only tells the old 5-second
// last resort apart); bench/signals measures the real figure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "driver/decoder.h"
#include "input/audio_file.h"
#include "output/output_dir.h"
#include "output/run_files.h"
#include "tests/e2e/e2e_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using Clock = std::chrono::steady_clock;

std::string make_recording(const std::string& root, const std::string& body, int mode) {
    const std::string in = root + "/body.bin";
    const std::string rec = root + "/rec" + std::to_string(mode) + ".wav";
    EXPECT_TRUE(tvtest::write_file(in, body));
    const auto r = tvtest::run_program(
        {TOLVANE_TX_BIN, "--mode", std::to_string(mode), "--name", "msg.bin", in, rec}, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return rec;
}

// The receiver run in `cwd` with its progress on a pipe (and, with `stdin_pipe`, its standard
// input another pipe, kept open by the test).
struct Receiver {
    pid_t pid = -1;
    int err = -1; // read end of its standard error
    int in = -1;  // write end of its standard input, when a pipe
    std::string seen;

    // `ignored`: a signal the receiver is started with ignored (0: none), as nohup or a script's
    // background job starts it.
    Receiver(const std::vector<std::string>& args, const std::string& cwd, bool stdin_pipe,
             int ignored = 0) {
        int e[2], i[2] = {-1, -1};
        if (::pipe(e) != 0 || (stdin_pipe && ::pipe(i) != 0)) return;
        pid = ::fork();
        if (pid == 0) {
            if (ignored != 0) ::signal(ignored, SIG_IGN);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(stdin_pipe ? i[0] : null, 0);
            ::dup2(null, 1);
            ::dup2(e[1], 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(e[1]);
        err = e[0];
        if (stdin_pipe) {
            ::close(i[0]);
            in = i[1];
        }
    }
    ~Receiver() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (err >= 0) ::close(err);
        if (in >= 0) ::close(in);
    }

    // Reads standard error until `ready` holds for what was read (false after `limit`).
    template <class Ready> bool wait_for(Ready&& ready, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (!ready(seen)) {
            if (Clock::now() > end) return false;
            pollfd p{err, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(err, buf, sizeof buf);
            if (n <= 0) return ready(seen);
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Sends `sig`; the exit status and the seconds until the process had ended.
    std::pair<int, double> signal_and_wait(int sig) {
        const auto t0 = Clock::now();
        ::kill(pid, sig);
        int st = 0;
        const pid_t w = ::waitpid(pid, &st, 0);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        pid = -1;
        EXPECT_EQ(w, w > 0 ? w : 0);
        return {w > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1, dt};
    }
};

// The last percent shown for `stage` (-1: not shown yet).
int shown_percent(const std::string& text, const std::string& stage) {
    const std::string head = "\r" + stage + " ";
    const size_t at = text.rfind(head);
    if (at == std::string::npos) return -1;
    const size_t pct = text.find('%', at);
    if (pct == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + head.size());
}

struct Moment {
    const char* name;
    const char* stage; // the progress stage the signal comes in
    int percent;       // at or after this percent of it (-1: as soon as the stage is shown)
    bool pipe;         // the recording comes through standard input, the writer never closing
    bool scan;
    int sig;
};

class SignalledRun : public ::testing::TestWithParam<Moment> {};

TEST_P(SignalledRun, EndsSoonWithTheSignalsExitAndLeavesNothing) {
    const Moment& m = GetParam();
    tvtest::TempDir root;
    const std::string rec = make_recording(root.path(), tvtest::random_bytes(60000, 7), 0);
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin", "my notes"));
    std::vector<std::string> args = {TOLVANE_RX_BIN, "--progress", "--threads", "1"};
    if (m.scan) args.push_back("--scan");
    args.push_back(m.pipe ? "-" : rec);
    Receiver r(args, rx, m.pipe);
    ASSERT_GT(r.pid, 0);
    if (m.pipe) {
        // Half the recording, then nothing more: the receiver waits for the rest.
        const std::string bytes = tvtest::read_file(rec);
        const size_t half = bytes.size() / 2;
        ASSERT_EQ(::write(r.in, bytes.data(), half), static_cast<ssize_t>(half));
    }
    ASSERT_TRUE(r.wait_for(
        [&](const std::string& s) {
            return m.percent < 0 ? s.find("\r" + std::string(m.stage) + " ") != std::string::npos
                                 : shown_percent(s, m.stage) >= m.percent;
        },
        std::chrono::seconds(600)))
        << m.name << ": the stage never came; seen: " << r.seen;
    if (m.pipe) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto [code, seconds] = r.signal_and_wait(m.sig);
    EXPECT_EQ(code, 128 + m.sig) << m.name;
    EXPECT_LT(seconds, 3.0) << m.name;
    EXPECT_EQ(tvtest::list_dir(rx), std::vector<std::string>{"msg.bin"}) << m.name;
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin"), "my notes");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, SignalledRun,
    ::testing::Values(Moment{"pipe", "reading the recording", -1, true, false, SIGINT},
                      Moment{"demodulation", "demodulating", 20, false, false, SIGTERM},
                      Moment{"blocks", "decoding blocks", 30, false, false, SIGHUP},
                      Moment{"scan", "scanning for transmissions", -1, false, true, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal the receiver was started with ignored stays ignored (a run under nohup outlives its
// terminal); the others still end it. The recording comes through a pipe that stays open, so
// only a signal ends the run.
TEST(IgnoredSignal, StaysIgnoredAndTheOthersStillEndTheRun) {
    const struct {
        int ignored, then;
    } cases[] = {{SIGHUP, SIGTERM}, {SIGINT, SIGHUP}, {SIGTERM, SIGINT}};
    tvtest::TempDir root;
    const std::string rec = make_recording(root.path(), tvtest::random_bytes(3000, 5), 0);
    const std::string bytes = tvtest::read_file(rec);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ignored) + " ignored, then " + std::to_string(c.then));
        tvtest::TempDir rx;
        Receiver r({TOLVANE_RX_BIN, "-"}, rx.path(), true, c.ignored);
        ASSERT_GT(r.pid, 0);
        ASSERT_EQ(::write(r.in, bytes.data(), bytes.size() / 2),
                  static_cast<ssize_t>(bytes.size() / 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(r.pid, c.ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        int st = 0;
        EXPECT_EQ(::waitpid(r.pid, &st, WNOHANG), 0) << "ended by an ignored signal";
        const auto [code, seconds] = r.signal_and_wait(c.then);
        EXPECT_EQ(code, 128 + c.then);
        EXPECT_TRUE(tvtest::list_dir(rx.path()).empty());
    }
}

// The same through the library: the flag raised from the progress callback at a stage stops the
// run inside that stage (nothing later is told, the stage never reaches its end), the outcome is
// `cancelled`, the files are gone and the user's file is kept; the read of a pipe whose writer
// stays open ends too. The run's list of files is empty after each.
TEST(CancelledDecode, StopsInsideTheStageItCameIn) {
    tvtest::TempDir root;
    const std::string rec = make_recording(root.path(), tvtest::random_bytes(60000, 9), 0);
    const struct {
        const char* stage;
        int percent;
        const char* later; // a stage never told once the flag is up
    } cases[] = {
        {"locating leader and trailer", -1, "demodulating"},
        {"demodulating", 10, "decoding blocks"},
        {"decoding blocks", 10, "decoding blocks 100"},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (int threads : {1, 3}) {
            const std::string rx = root.file("rx" + std::to_string(n++));
            ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
            ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin", "my notes"));
            std::atomic<bool> cancel{false};
            tolvane::RunFiles files;
            std::string told_after, last_stage;
            int last_percent = -2;
            tolvane::DecodeOptions opt;
            opt.threads = threads;
            opt.cancel = &cancel;
            opt.files = &files;
            opt.progress = [&](const char* stage, int pct) {
                if (cancel.load())
                    told_after += std::string(stage) + " " + std::to_string(pct) + "\n";
                if (std::string(stage) == c.stage && pct >= c.percent) cancel.store(true);
                last_stage = stage;
                last_percent = pct;
            };
            const tolvane::DecodeOutcome o = tolvane::decode_file(rec, opt, tolvane::OutputDir(rx));
            const std::string what = std::string(c.stage) + ", threads " + std::to_string(threads);
            EXPECT_TRUE(o.cancelled) << what;
            EXPECT_FALSE(o.file_written) << what;
            EXPECT_EQ(told_after.find(c.later), std::string::npos) << what << ":\n" << told_after;
            if (c.percent >= 0) {
                EXPECT_EQ(last_stage, c.stage) << what;
                EXPECT_LT(last_percent, 100) << what;
            }
            EXPECT_EQ(tvtest::list_dir(rx), std::vector<std::string>{"msg.bin"}) << what;
            EXPECT_TRUE(files.names().empty()) << what;
        }
    }
}

TEST(CancelledDecode, ReadOfAPipeThatStaysOpenEnds) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "RIFF", 4), 4);
    std::atomic<bool> cancel{false};
    std::thread raise([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    std::vector<unsigned char> got;
    int err = 0;
    bool too_long = false;
    constexpr int64_t kBound = int64_t{1} << 30;
    EXPECT_FALSE(tolvane::read_stream(p[0], kBound, got, err, too_long, &cancel));
    raise.join();
    EXPECT_EQ(err, ECANCELED);
    EXPECT_TRUE(got.empty());
    // With the flag down, the same reading takes everything until the writer closes.
    std::atomic<bool> down{false};
    const std::string more(300000, 'x');
    std::thread writer([&] {
        size_t at = 0;
        while (at < more.size()) {
            const ssize_t w = ::write(p[1], more.data() + at, more.size() - at);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        ::close(p[1]);
    });
    EXPECT_TRUE(tolvane::read_stream(p[0], kBound, got, err, too_long, &down));
    EXPECT_FALSE(too_long);
    writer.join();
    ::close(p[0]);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), more);
}

// SIGKILL in the block stage leaves the temporary and the reserved name; the next run in the
// directory removes them and recovers the file under the name, and keeps the user's files: an
// empty file named like a reservation, a hidden ".part" file of its own.
TEST(KilledRun, NextRunRemovesItsLeftoversAndNothingElse) {
    tvtest::TempDir root;
    const std::string body = tvtest::random_bytes(60000, 8);
    const std::string rec = make_recording(root.path(), body, 0);
    const std::string rx = root.file("rx");
    ASSERT_EQ(::mkdir(rx.c_str(), 0755), 0);
    ASSERT_TRUE(tvtest::write_file(rx + "/msg.bin.7", ""));
    ASSERT_TRUE(tvtest::write_file(rx + "/.notes.part", "user's"));
    {
        Receiver r({TOLVANE_RX_BIN, "--progress", "--threads", "1", rec}, rx, false);
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(r.wait_for(
            [](const std::string& s) { return shown_percent(s, "decoding blocks") >= 20; },
            std::chrono::seconds(600)));
        const auto [code, seconds] = r.signal_and_wait(SIGKILL);
        (void)seconds;
        EXPECT_EQ(code, -1); // killed, no exit
    }
    std::vector<std::string> left = tvtest::list_dir(rx);
    ASSERT_GE(left.size(), 4u);
    EXPECT_EQ(left[0], ".msg.bin.part");
    EXPECT_EQ(left[1], ".notes.part");
    EXPECT_EQ(left[2], "msg.bin");
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin"), "");

    const auto again = tvtest::run_program({TOLVANE_RX_BIN, rec}, rx);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("Decoded result is file: msg.bin\n"), std::string::npos);
    // The killed run's block files, marked as its own, go with its temporary; this run's are
    // removed at its end, all blocks good.
    EXPECT_EQ(tvtest::list_dir(rx),
              (std::vector<std::string>{".notes.part", "msg.bin", "msg.bin.7"}));
    EXPECT_TRUE(tvtest::read_file(rx + "/msg.bin") == body);
    EXPECT_EQ(tvtest::read_file(rx + "/.notes.part"), "user's");
    EXPECT_EQ(tvtest::read_file(rx + "/msg.bin.7"), "");
}

} // namespace

#endif
