// Tolvane-decode-archive: decodes every recording of an archive into a folder, with a manifest
// that lets a stopped run be started again and shards share the work.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "input/audio_file.h"

namespace {

// Turns the command line into Options and then either merges shard manifests or runs the archive
// decode, printing a summary on success. For a decode, main builds an Interrupts object first and
// lends two of its atomic flags to run_archive: cancel carries a stop request in, and holds_shard
// tells the watcher thread whether the private folder belongs to this run. That object must exist
// before other threads start, because they inherit its signal mask. Merging and usage errors never
// create it and so keep the ordinary signal behaviour.
constexpr const char* kUsage = "usage: Tolvane-decode-archive [options] --out DIR SOURCE...\n"
                               "       Tolvane-decode-archive --merge DIR\n";

constexpr const char* kHelp =
    "Decodes every transmission of every recording of the SOURCEs (recordings, folders searched\n"
    "recursively for audio files, text files .txt/.list/.lst listing recordings one a line, - for\n"
    "a list on standard input) into DIR/files/<path>/, with one line a recording in\n"
    "DIR/manifest/<I>-of-<N>.jsonl. A recording already listed with the same size, modification\n"
    "time and SHA-256 is skipped, so a stopped run is completed by running it again.\n"
    "\n"
    "  --out DIR        the archive folder\n"
    "  --jobs N         recordings decoded at once (default: the CPUs the process may use)\n"
    "  --threads N      threads of each decode (default: CPUs / jobs, at least 1)\n"
    "  --shard I/N      only the recordings whose path hashes to I of N (0 <= I < N)\n"
    "  --strict         decode without the decoding aids (as the receiver's --strict)\n"
    "  --progress, --no-progress   the progress line (default: when standard error is a terminal)\n"
    "  --merge DIR      fold DIR's shard manifests into DIR/manifest.jsonl and print the summary\n"
    "  --help, --version\n"
    "\n"
    "Exit values: 0 every recording has its line; 1 some could not be read or placed; 2 wrong\n"
    "usage; 3 the archive folder cannot be used, or another run holds the shard; 128 + the\n"
    "signal when SIGINT, SIGTERM or SIGHUP stopped it.\n";

// Accepts a decimal number only if the whole string is used and it lies from lo to hi inclusive,
// which also makes the cast to int lossless. The empty string needs its own test, since strtol
// would return 0 with end already at the terminator. On failure v is left as it was.
bool parse_int(const std::string& s, int lo, int hi, int& v) {
    char* end = nullptr;
    errno = 0;
    const long x = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0 || x < lo || x > hi) return false;
    v = static_cast<int>(x);
    return true;
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a watcher thread, which
// raises the flag the decodes poll; the run then removes what it had in progress and main exits
// with 128 + the signal. A run that has not ended 0.8 s later (or on a further signal) ends at
// once, its shard's private folder removed first when the run holds the shard (a decode still
// writing there can add nothing to a removed folder).
class Interrupts {
  public:
    std::atomic<bool> cancel{false};
    // Holds the first stopping signal. It is stored before cancel is raised, so whoever sees
    // cancel set also finds the number here.
    std::atomic<int> signo{0};
    std::atomic<bool> holds_shard{false};
    // A plain string shared between threads: main fills it before run_archive gets the pointer to
    // holds_shard, and the watcher reads it only after finding that flag set.
    std::string shard_tmp; // removed by the last resort once holds_shard is set

    Interrupts() : wake_(SIGRTMIN) {
        sigemptyset(&set_);
        // A signal the program was started with ignored stays ignored (nohup, a script's
        // background job).
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            // An ignored signal is left out of set_, so it is neither blocked nor waited for.
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, sig);
        }
        sigaddset(&set_, wake_); // main's own exit wakes the watcher with it
        // Must come before any thread is created. Threads inherit the mask, and one without it
        // could receive the signal and end the process by the default action before the watcher
        // can take it.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        // Started last, because watch() reads set_ and must find it complete.
        watcher_ = std::thread([this] { watch(); });
    }
    ~Interrupts() {
        // The flag is set before the wake-up so that the watcher finds it when sigwait returns. As
        // the signal is blocked, it stays pending if the watcher is not waiting yet, and the join
        // cannot miss it.
        done_.store(true);
        pthread_kill(watcher_.native_handle(), wake_);
        watcher_.join();
    }
    // The watcher thread holds a pointer to this object, so a copy would leave it watching the
    // wrong one.
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

  private:
    sigset_t set_{};
    const int wake_;
    std::atomic<bool> done_{false};
    std::thread watcher_;

    void watch() {
        int sig = 0;
        // A wake_ signal that arrives while done_ is still unset did not come from the destructor
        // and is waited past.
        do {
            if (sigwait(&set_, &sig) != 0 || done_.load()) return;
        } while (sig == wake_);
        signo.store(sig);
        cancel.store(true);
        const timespec step{0, 100000000};
        // Eight waits of 0.1 s make up the 0.8 s of grace. A timeout returns -1, so a positive
        // value means a signal came; one other than wake_ ends the grace at once. If done_ is set,
        // main is already leaving and its own exit value stands.
        for (int i = 0; i < 8; ++i) {
            const int further = sigtimedwait(&set_, nullptr, &step);
            if (done_.load()) return;
            if (further > 0 && further != wake_) break;
        }
        if (holds_shard.load()) {
            // The error code form does not throw, so a folder that can't be removed does not
            // prevent the exit below.
            std::error_code ec;
            std::filesystem::remove_all(shard_tmp, ec);
        }
        // Ends the process without running destructors or exit handlers, which could wait for or
        // collide with decodes still at work. The code uses the first signal even if a different
        // one cut the grace short: SIGINT, 2, gives 130.
        std::_Exit(128 + signo.load());
    }
};

int usage(const std::string& why) {
    std::fprintf(stderr, "Tolvane-decode-archive: %s\n%s", why.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvane::archive;
    tolvane::use_portable_resampling();
    Options opt;
    std::string merge;
    bool opts_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string val;
        bool has_val = false;
        // Splits "--jobs=4" at the first equals sign, so the value may itself contain one, as in
        // "--out=a=b". Short options take their value only as the next argument.
        if (!opts_done && a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            val = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_val = true;
        }
        // Gives the value attached with "=" if there is one, else consumes the next argument by
        // advancing i. It returns false only when the command line has ended.
        auto value = [&](std::string& out) {
            if (has_val) {
                out = val;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (opts_done || a == "-" || a.empty() || a[0] != '-') {
            opt.sources.push_back(argv[i]);
        } else if (a == "--") {
            opts_done = true;
        } else if (a == "--help" || a == "-h") {
            std::printf("%s\n%s", kUsage, kHelp);
            return 0;
        } else if (a == "--version") {
            std::printf("Tolvane-decode-archive %s\n", TOLVANE_VERSION);
            return 0;
        } else if (a == "--out" || a == "-o") {
            if (!value(opt.out) || opt.out.empty()) return usage("--out needs a folder");
        } else if (a == "--merge") {
            if (!value(merge) || merge.empty()) return usage("--merge needs a folder");
        } else if (a == "--jobs" || a == "-j") {
            std::string v;
            if (!value(v) || !parse_int(v, 1, 4096, opt.jobs))
                return usage("--jobs needs a number from 1 to 4096");
        } else if (a == "--threads") {
            std::string v;
            if (!value(v) || !parse_int(v, 1, 256, opt.threads))
                return usage("--threads needs a number from 1 to 256");
        } else if (a == "--shard") {
            std::string v;
            const size_t slash = value(v) ? v.find('/') : std::string::npos;
            if (slash == std::string::npos ||
                !parse_int(v.substr(slash + 1), 1, 1 << 20, opt.shards) ||
                !parse_int(v.substr(0, slash), 0, opt.shards - 1, opt.shard))
                return usage("--shard needs I/N with 0 <= I < N");
        } else if (a == "--strict") {
            opt.strict = true;
        } else if (a == "--progress") {
            opt.progress = true;
        } else if (a == "--no-progress") {
            opt.progress = false;
        } else {
            return usage("unknown option " + a);
        }
    }
    Summary sum;
    if (!merge.empty()) {
        // --merge names its folder itself, so a source or --out beside it is a contradiction and
        // is refused before any manifest is touched.
        if (!opt.sources.empty() || !opt.out.empty())
            return usage("--merge takes only the archive folder");
        std::string err;
        const int rc = merge_manifests(merge, sum, err);
        if (rc != 0) {
            std::fprintf(stderr, "Tolvane-decode-archive: %s\n", err.c_str());
            return rc;
        }
        std::printf("%s", summary_text(sum, true).c_str());
        return 0;
    }
    if (opt.out.empty()) return usage("--out DIR is needed");
    if (opt.sources.empty()) return usage("no SOURCE given");
    // Created only once the arguments are known to be usable, and ahead of run_archive so that its
    // threads start with the signals blocked. It lives until main returns, so the watcher still
    // covers the printing of the summary.
    Interrupts interrupts;
    interrupts.shard_tmp = shard_tmp(opt.out, opt.shard, opt.shards);
    opt.cancel = &interrupts.cancel;
    opt.holds_shard = &interrupts.holds_shard;
    const int rc = run_archive(opt, sum);
    // Tested before rc is used: a stopped run prints no summary and reports the signal instead,
    // for example 143 for SIGTERM, which is 15.
    if (interrupts.cancel.load()) return 128 + interrupts.signo.load();
    std::printf("%s", summary_text(sum, false).c_str());
    return rc;
}
