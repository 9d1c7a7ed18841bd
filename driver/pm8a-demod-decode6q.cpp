// Tolvane-demod-decode: demodulates and decodes a recorded transmission and recovers its file.
//
// The command line over the library: the report goes to standard output, status messages to
// standard error, the files into the working directory (or --output-dir); the exit value tells
// the result: the number of bad blocks (at most 222) on success, minus the status code on failure.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli.h"
#include "driver/decoder.h"
#include "driver/status.h"
#include "driver/summary_json.h"
#include "input/audio_file.h"
#include "listen/device_input.h"
#include "listen/session.h"
#include "output/progress.h"
#include "output/run_files.h"
#include "plots/plot_loader.h"

namespace {

// Discards everything (the report when the summary goes to standard output).
class NullSink : public tolvane::Sink {
  public:
    void write(const char*, size_t) override {}
};

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a watcher thread, which
// records the signal and raises the cancellation flag the decode polls every few milliseconds;
// main then exits with 128 + the signal once the decode has removed its files.
class Interrupts {
  public:
    std::atomic<bool> cancel{false};
    std::atomic<int> signo{0};
    // While listening, the first signal only ends the listening (the decodes already begun
    // finish); a second one cancels them as above.
    std::atomic<bool> listening{false};
    std::atomic<bool> stop{false};
    // The files the decodes have made and not yet handed over.
    tolvane::RunFiles files;

    Interrupts() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        watcher_ = std::thread([this] { watch(); });
    }
    // Main is done: the watcher is woken and joined, so it never acts on what main leaves.
    ~Interrupts() {
        done_.store(true);
        pthread_kill(watcher_.native_handle(), SIGTERM);
        watcher_.join();
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

  private:
    sigset_t set_{};
    std::atomic<bool> done_{false};
    std::thread watcher_;

    void watch() {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0 || done_.load()) return;
        signo.store(sig);
        if (listening.load()) {
            stop.store(true);
            if (sigwait(&set_, &sig) != 0 || done_.load()) return;
            signo.store(sig);
        }
        cancel.store(true);
        // Last resort, for a run that cannot see the flag (a read of a device that does not
        // return): after 2 s, or at once on a further signal, the files the run made are removed
        // and the process ends. Main's own exit wakes this wait first.
        const timespec step{0, 100000000};
        for (int i = 0; i < 20; ++i)
            if (sigtimedwait(&set_, nullptr, &step) > 0) break;
        if (done_.load()) return;
        files.remove_all(std::chrono::milliseconds(500));
        std::_Exit(128 + signo.load());
    }
};

} // namespace

int main(int argc, char** argv) {
    using namespace tolvane;
    use_portable_resampling(); // before any thread: it sets the environment
    Interrupts interrupts;
    StreamSink out(stdout);
    StreamSink err(stderr);
    const CliArgs a = parse_cli(std::vector<std::string>(argv + 1, argv + argc));
    switch (a.action) {
    case CliArgs::Action::kHelp:
        std::fputs(kCliHelp, stdout);
        return 0;
    case CliArgs::Action::kVersion:
        std::printf("Tolvane-demod-decode %s\n", TOLVANE_VERSION);
        return 0;
    case CliArgs::Action::kBadOption:
        std::fprintf(stderr, "Tolvane-demod-decode: %s\n%s\n", a.error.c_str(), kCliUsageLine);
        return -1;
    case CliArgs::Action::kUsage: {
        Reporter rep(out, err);
        print_banner(rep);
        rep.message(erexmsg[kStatusUsage]);
        return -1;
    }
    case CliArgs::Action::kRun:
        break;
    }

    DecodeOptions opt;
    opt.program = argv[0];
    if (a.rate) {
        double rate = std::nan("");
        if (!parse_plain_decimal(*a.rate, rate)) rate = std::nan(""); // refused: status 31
        opt.sample_rate = rate;
    }
    opt.channel = a.channel;
    opt.threads = a.threads;
    opt.strict = a.strict;
    opt.overwrite = a.overwrite;
    opt.scan = a.scan;
    opt.cancel = &interrupts.cancel;
    opt.files = &interrupts.files;
    opt.observe = !a.plot.empty();
    ProgressLine line(stderr);
    const bool progress = progress_wanted(a.progress, STDERR_FILENO);
    if (progress) opt.progress = [&line](const char* stage, int pct) { line.show(stage, pct); };
    Sink& messages = progress ? static_cast<Sink&>(line) : static_cast<Sink&>(err);

    SummaryOnlySink summary(messages);
    NullSink none;
    // With the JSON summary on standard output the report is left out, so that it stays
    // parseable.
    Sink& report = a.json == "-" ? static_cast<Sink&>(none)
                   : a.quiet     ? static_cast<Sink&>(summary)
                                 : static_cast<Sink&>(out);

    std::unique_ptr<OutputDir> dir;
    if (a.output_dir.empty()) {
        dir = std::make_unique<OutputDir>();
    } else {
        opt.output_dir_name = a.output_dir;
        dir = std::make_unique<OutputDir>(a.output_dir);
        // A directory that does not exist yet is made (one level, like mkdir).
        if (!dir->valid() && ::mkdir(a.output_dir.c_str(), 0777) == 0)
            dir = std::make_unique<OutputDir>(a.output_dir);
        if (!dir->valid()) {
            const int fd = ::open(a.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int e = fd < 0 ? errno : ENOTDIR;
            if (fd >= 0) ::close(fd);
            Reporter rep(report, messages);
            print_banner(rep);
            rep.flush_report();
            rep.message(erexmsg[kStatusOpenOutput]);
            rep.message_f("output directory %s: %s\n", a.output_dir.c_str(), std::strerror(e));
            return -kStatusOpenOutput;
        }
    }
    if (a.listen) {
        // Stream in, one decode per transmission heard; the summary records are appended as
        // they come.
        interrupts.listening.store(true);
        ListenOptions lo;
        lo.decode = opt;
        lo.decode.progress = nullptr;
        lo.shown_name = a.datafile;
        lo.max_samples = a.duration > 0.0 ? std::llround(a.duration * 11025.0) : -1;
        lo.keep_partial = a.keep_partial;
        lo.json = a.json;
        lo.stop = &interrupts.stop;
        line.clear();
        const DecodeOutcome o = a.device.empty() ? listen_file(a.datafile, lo, report, err, *dir)
                                                 : listen_device(a.device, lo, report, err, *dir);
        std::fflush(stdout);
        if (o.cancelled) return 128 + interrupts.signo.load();
        return o.exit_value;
    }
    const DecodeOutcome o = decode_file(a.datafile, opt, report, messages, *dir);
    line.clear();
    std::fflush(stdout);
    if (!a.json.empty()) {
        std::string why;
        if (!write_outcome_json(o, a.json, why)) std::fprintf(stderr, "%s\n", why.c_str());
    }
    if (!a.plot.empty() && !o.cancelled) {
        std::string why;
        if (!write_plot_with_module(o, a.plot, why)) std::fprintf(stderr, "%s\n", why.c_str());
    }
    if (o.cancelled) return 128 + interrupts.signo.load();
    return o.exit_value;
}
