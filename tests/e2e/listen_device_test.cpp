// Listening to an audio device: a private PulseAudio server with a null sink, the stream played
// into the sink and the receiver listening to the sink's monitor (through ALSA's PulseAudio
// device). Skipped, saying why, where no such server can be started.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/listen_stream.h"
#include "tests/common/test_util.h"
#include "tests/e2e/listen_receiver.h"

#if defined(TOLVANE_TX_BIN) && defined(TOLVANE_RX_BIN)

// Set by the build when the receiver listens to devices.
#ifndef TOLVANE_WITH_DEVICE
#define TOLVANE_WITH_DEVICE 0
#endif

namespace {

using tvtest::Receiver;

bool have(const char* path) {
    return ::access(path, X_OK) == 0;
}

bool readable(const char* path) {
    return ::access(path, R_OK) == 0;
}

// Under the address sanitizer, the receiver's allocations are traced along whole stacks, so that
// what ALSA's plugins leave behind when it unloads them is traced to ALSA (tests/lsan.supp).
void whole_stacks_for_the_leak_checker() {
    if (const char* o = std::getenv("ASAN_OPTIONS"))
        ::setenv("ASAN_OPTIONS", (std::string(o) + ":fast_unwind_on_malloc=0").c_str(), 1);
}

TEST(ListenDevice, PulseAudioNullSinkMonitor) {
#if !TOLVANE_WITH_DEVICE
    GTEST_SKIP() << "the receiver was built without audio devices (PortAudio not found)";
#endif
    whole_stacks_for_the_leak_checker();
    if (!have("/usr/bin/pulseaudio") || !have("/usr/bin/paplay"))
        GTEST_SKIP() << "no PulseAudio server here (pulseaudio and paplay are not installed)";
    if (!readable("/usr/share/alsa/alsa.conf.d/50-pulseaudio.conf") &&
        !readable("/etc/alsa/conf.d/50-pulseaudio.conf"))
        GTEST_SKIP() << "ALSA has no PulseAudio device here (libasound2-plugins is not installed)";
    tvtest::TempDir dir;
    const std::string rt = dir.file("runtime");
    ASSERT_EQ(::mkdir(rt.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
    ::setenv("PULSE_SOURCE", "tolvane_null.monitor", 1);
    const auto start =
        tvtest::run_program({"/usr/bin/pulseaudio", "-n", "--daemonize=yes", "--exit-idle-time=-1",
                             "--use-pid-file=yes", "-L", "module-native-protocol-unix", "-L",
                             "module-null-sink sink_name=tolvane_null"},
                            dir.path());
    if (start.exit_code != 0)
        GTEST_SKIP() << "a PulseAudio server cannot be started here: " << start.err;
    struct Server {
        std::string dir;
        ~Server() { tvtest::run_program({"/usr/bin/pulseaudio", "--kill"}, dir); }
    } server{dir.path()};

    // Two seconds of silence lead the transmission, so that a player slow to reach the sink
    // on a busy machine still delivers the leader whole.
    const auto st = tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(),
                                               {{1, "sent.bin", 200, 31, -1}}, 2.0, 0.0, 0.5, 30.0);
    ASSERT_TRUE(tvtest::write_file(dir.file("stream.wav"), tvtest::canonical_wav(st.samples)));
    const double seconds = static_cast<double>(st.samples.size()) / 11025.0;
    // The stream is played into the sink once the receiver listens. When the player is done and
    // the transmission has come through, an interrupt ends the listening (so a machine slowed by
    // other work only makes the test longer); --duration is a guard against waiting for ever.
    const std::string rx = dir.file("rx");
    Receiver rcv({TOLVANE_RX_BIN, "-o", rx, "--device", "pulse", "--duration",
                  std::to_string(seconds + 120.0)},
                 dir.path(), dir.file("report.txt"));
    rcv.close_input();
    const bool listening = rcv.wait_line("listening to device \"pulse\"");
    tvtest::RunResult play;
    if (listening) {
        play = tvtest::run_program(
            {"/usr/bin/paplay", "--device=tolvane_null", dir.file("stream.wav")}, dir.path());
        rcv.wait_line("transmission 1 received");
        rcv.signal(SIGINT);
    }
    tvtest::RunResult r;
    r.exit_code = rcv.wait();
    for (const auto& l : rcv.lines()) r.err += l + "\n";
    ::unsetenv("PULSE_SOURCE");
    if (r.err.find("no input device \"pulse\"") != std::string::npos)
        GTEST_SKIP() << "PortAudio does not reach the PulseAudio server: " << r.err;
    ASSERT_TRUE(listening) << r.err;
    EXPECT_EQ(play.exit_code, 0) << play.err;
    // Ended by the interrupt: its exit value, after the transmission heard was decoded.
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
    EXPECT_EQ(tvtest::read_file(rx + "/sent.bin"), st.bodies[0]) << r.err;
    EXPECT_NE(r.err.find("listening to device \"pulse\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 transmission: 1 intact, 0 damaged\ninterrupted by SIGINT\n"),
              std::string::npos)
        << r.err;
}

// A device that is not there: the audio system is loaded and asked, and the run fails as an input
// that cannot be opened, in one line about devices (the device asked for and those there are).
TEST(ListenDevice, MissingDeviceIsOneLineAboutDevices) {
    whole_stacks_for_the_leak_checker();
    tvtest::TempDir dir;
    const auto r = tvtest::run_program(
        {TOLVANE_RX_BIN, "--device", "no-such-device-here", "--duration", "1"}, dir.path());
    EXPECT_EQ(r.exit_code, 249) << r.err;
    const bool none = r.err.starts_with("no input device \"no-such-device-here\" (input devices: ");
    const bool no_system = r.err.starts_with("the audio system cannot be started (");
    const bool not_built = r.err == "no-such-device-here: this build cannot listen to audio "
                                    "devices (it was built without PortAudio)\n";
    constexpr bool built_with_devices = TOLVANE_WITH_DEVICE == 1;
    if (built_with_devices)
        EXPECT_TRUE(none || no_system) << r.err;
    else
        EXPECT_TRUE(not_built) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("file"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(tvtest::list_dir(dir.path()).empty());
}

} // namespace

#endif
