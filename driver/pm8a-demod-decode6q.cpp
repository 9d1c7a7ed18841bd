// Tolvane-demod-decode: demodulates and decodes a recorded transmission and recovers its file.
//
// The command line over the library: the report goes to standard output, status messages to
// standard error, the files into the working directory; the exit value tells the result: the
// number of bad blocks (at most 222) on success, minus the status code on failure.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "driver/decoder.h"
#include "driver/status.h"
#include "driver/summary_json.h"

namespace {

// Discards everything (the report when the summary goes to standard output).
class NullSink : public tolvane::Sink {
  public:
    void write(const char*, size_t) override {}
};

} // namespace

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a watcher thread, which
// records the signal and raises the cancellation flag the decode polls; main then exits with
// 128 + the signal once the decode has removed its files.
struct Interrupts {
    sigset_t set{};
    std::atomic<bool> cancel{false};
    std::atomic<int> signo{0};
    Interrupts() {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([this] {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) {
                signo.store(sig);
                cancel.store(true);
            }
        }).detach();
    }
};

int main(int argc, char** argv) {
    using namespace tolvane;
    static Interrupts interrupts; // lives until exit, as the watcher thread does

    StreamSink out(stdout);
    StreamSink err(stderr);
    NullSink none;
    DecodeOptions opt;
    opt.program = argv[0];
    std::string json_path;
    // Leading options, before the positional arguments.
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--strict") {
            opt.strict = true;
        } else if (a == "--overwrite") {
            opt.overwrite = true;
        } else if (a == "--json" && i + 1 < argc) {
            json_path = argv[++i];
        } else {
            std::fprintf(stderr,
                         "unknown option %s (options: --json FILE, --overwrite, --strict)\n",
                         a.c_str());
            return -1;
        }
    }
    if (i >= argc) {
        Reporter rep(out, err);
        print_banner(rep);
        rep.message(erexmsg[kStatusUsage]);
        return -1;
    }
    if (i + 1 < argc) opt.sample_rate = std::atof(argv[i + 1]);
    opt.cancel = &interrupts.cancel;
    const OutputDir here;
    // With the summary on standard output the report is left out, so that it stays parseable.
    Sink& report = json_path == "-" ? static_cast<Sink&>(none) : out;
    const DecodeOutcome o = decode_file(argv[i], opt, report, err, here);
    std::fflush(stdout);
    if (!json_path.empty()) {
        std::string why;
        if (!write_outcome_json(o, json_path, why)) std::fprintf(stderr, "%s\n", why.c_str());
    }
    if (o.cancelled) return 128 + interrupts.signo.load();
    return o.exit_value;
}
