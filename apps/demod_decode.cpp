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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/cli.h"
#include "driver/decoder.h"
#include "driver/summary_json.h"
#include "input/audio_file.h"
#include "listen/device_input.h"
#include "listen/session.h"
#include "output/progress.h"
#include "output/run_files.h"
#include "output/side_file.h"
#include "output/stale_files.h"
#include "plots/plot_loader.h"
#include "report/status.h"
#if TOLVANE_WITH_HTTP
#include "live/live_server.h"
#endif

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

    // The run's messages while it writes them (so that the last resort writes what they hold).
    void follow(tolvane::MessageLog* log) {
        const std::lock_guard<std::mutex> lock(log_m_);
        log_ = log;
    }

    Interrupts() : wake_(SIGRTMIN) {
        sigemptyset(&set_);
        // A signal the program was started with ignored stays ignored (a command run with
        // nohup, or in the background of a script, is not meant to end on SIGHUP or SIGINT).
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction was {};
            if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
            sigaddset(&set_, sig);
        }
        sigaddset(&set_, wake_); // main's own exit wakes the watcher with it
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        watcher_ = std::thread([this] { watch(); });
    }
    // Main is done: the watcher is woken and joined, so it never acts on what main leaves.
    ~Interrupts() {
        done_.store(true);
        pthread_kill(watcher_.native_handle(), wake_);
        watcher_.join();
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

  private:
    sigset_t set_{};
    const int wake_;
    std::mutex log_m_;
    tolvane::MessageLog* log_ = nullptr;
    std::atomic<bool> done_{false};
    std::thread watcher_;

    // The next signal of the set (the wake signal from elsewhere is passed over): 0 when `limit`
    // passed first, -1 when main is done.
    int next_signal(const timespec* limit) {
        for (;;) {
            int sig = 0;
            if (limit) {
                sig = sigtimedwait(&set_, nullptr, limit);
                if (sig < 0 && errno == EINTR) continue;
                if (sig < 0) return done_.load() ? -1 : 0;
            } else if (sigwait(&set_, &sig) != 0) {
                return -1;
            }
            if (done_.load()) return -1;
            if (sig != wake_) return sig;
        }
    }

    void watch() {
        int sig = next_signal(nullptr);
        if (sig <= 0) return;
        signo.store(sig);
        if (listening.load()) {
            stop.store(true);
            sig = next_signal(nullptr);
            if (sig <= 0) return;
            signo.store(sig);
        }
        cancel.store(true);
        // Last resort, for a run that does not see the flag soon enough (a read of a device that
        // does not return, a stage between its looks at the flag on a slow or loaded machine):
        // after 0.4 s, or at once on a further signal, the files the run made are removed and
        // the process ends, so that a signal ends any run within half a second. Main's own exit
        // wakes this wait first.
        const timespec step{0, 100000000};
        for (int i = 0; i < 4; ++i) {
            const int further = next_signal(&step);
            if (further < 0) return;
            if (further > 0) break;
        }
        files.remove_all(std::chrono::milliseconds(100));
        // The messages not written yet (a line held for its count: the final line of a
        // transmission whose file is in place), then the interruption, as main would say them.
        std::string said;
        {
            const std::lock_guard<std::mutex> lock(log_m_);
            if (log_) said = log_->take_unwritten();
        }
        said += "interrupted by " + tolvane::signal_name(signo.load()) + "\n";
        if (::write(STDERR_FILENO, said.data(), said.size()) < 0) {
        }
        std::_Exit(128 + signo.load());
    }
};

// The files asked for beside the recovered one, each checked before any work.
struct SideFiles {
    std::shared_ptr<tolvane::SideFile> json; // none for standard output
    std::shared_ptr<tolvane::SideFile> plot;
    std::shared_ptr<tolvane::SideFile> keep_partial;
};

// Checks the paths of --json, --plot and --keep-partial: each usable on its own (see
// SideFile::check), and no two of them the same file. Returns false with `why` set.
bool check_side_files(const tolvane::CliArgs& a, const std::optional<tolvane::NodeId>& recording,
                      SideFiles& out, std::string& why) {
    using tolvane::SideFile;
    const std::pair<const char*, const std::string*> asked[] = {
        {"--json", &a.json}, {"--plot", &a.plot}, {"--keep-partial", &a.keep_partial}};
    std::shared_ptr<SideFile>* slot[] = {&out.json, &out.plot, &out.keep_partial};
    std::vector<const SideFile*> checked;
    for (size_t i = 0; i < std::size(asked); ++i) {
        const std::string& path = *asked[i].second;
        if (path.empty() || (i == 0 && path == "-")) continue;
        std::optional<SideFile> f =
            SideFile::check(asked[i].first, path, recording, a.overwrite, why);
        if (!f) return false;
        for (const SideFile* other : checked) {
            if (!other->same_place(*f)) continue;
            why = f->option() + " " + f->path() + ": the same file as " + other->option() + " " +
                  other->path();
            return false;
        }
        *slot[i] = std::make_shared<SideFile>(std::move(*f));
        checked.push_back(slot[i]->get());
    }
    return true;
}

// Makes `path` and the levels above it that do not exist; returns those it made, outermost
// first (none when the first one could not be made).
std::vector<std::string> make_directories(const std::string& path) {
    std::vector<std::string> made;
    for (size_t at = 1; at != std::string::npos && at <= path.size();) {
        const size_t slash = path.find('/', at);
        const std::string level = path.substr(0, slash);
        at = slash == std::string::npos ? slash : slash + 1;
        if (level.empty() || level.back() == '/') continue;
        if (::mkdir(level.c_str(), 0777) == 0) {
            made.push_back(level);
        } else if (errno != EEXIST) {
            break;
        }
    }
    return made;
}

// The identity of the output directory (the working directory when none was named).
std::optional<tolvane::NodeId> dir_identity(const tolvane::OutputDir& dir) {
    return dir.fd() == AT_FDCWD ? tolvane::node_of(".") : tolvane::node_of_fd(dir.fd());
}

} // namespace

// The run, once the signals are taken over.
int run_program(Interrupts& interrupts, int argc, char** argv) {
    using namespace tolvane;
    StreamSink out(stdout);
    StreamSink err(stderr);
    const CliArgs a = parse_cli(std::vector<std::string>(argv + 1, argv + argc));
    switch (a.action) {
    case CliArgs::Action::kHelp:
        std::fputs(kCliHelp, stdout);
        return 0;
    case CliArgs::Action::kVersion:
        std::printf("Tolvane-demod-decode %s (report version %s)\n", TOLVANE_VERSION, kVersion);
        return 0;
    case CliArgs::Action::kBadOption:
        std::fprintf(stderr, "Tolvane-demod-decode: %s\n%s\n", a.error.c_str(), kCliUsageLine);
        return -1;
    case CliArgs::Action::kUsage: {
        Reporter rep(out, err);
        print_banner(rep);
        rep.message(erexmsg[kStatusUsage]);
        rep.message("(Tolvane-demod-decode --help lists the options)");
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
    opt.cancel_signal = &interrupts.signo;
    opt.files = &interrupts.files;
    opt.observe = !a.plot.empty();
    ProgressLine line(stderr);
    const bool progress = progress_wanted(a.progress, STDERR_FILENO);
    if (progress) opt.progress = [&line](const char* stage, int pct) { line.show(stage, pct); };
    // Repeated messages are counted, not repeated, except with --strict (every line as it comes).
    MessageLog messages(progress ? static_cast<Sink&>(line) : static_cast<Sink&>(err), !a.strict);
    interrupts.follow(&messages);
    const struct Unfollow {
        Interrupts& i;
        ~Unfollow() { i.follow(nullptr); }
    } unfollow{interrupts};
    auto run_info = [&](double wall_seconds) {
        RunInfo info;
        info.input = a.device.empty() ? a.datafile : "device:" + a.device;
        info.messages = messages.lines();
        info.wall_seconds = wall_seconds;
        return info;
    };

    SummaryOnlySink summary(messages);
    NullSink none;
    // With the JSON summary on standard output the report is left out, so that it stays
    // parseable.
    Sink& report = a.json == "-" ? static_cast<Sink&>(none)
                   : a.quiet     ? static_cast<Sink&>(summary)
                                 : static_cast<Sink&>(out);

    // (A recording that cannot be opened is said first, by the decode, which then does no work.)
    std::optional<NodeId> recording;
    bool readable = true;
    if (a.device.empty() && a.datafile != "-") {
        // Only a regular file is opened to see that it can be read: opening a FIFO would let its
        // writer start and closing it again would lose what it wrote.
        struct stat st {};
        readable = ::stat(a.datafile.c_str(), &st) == 0;
        if (readable && S_ISREG(st.st_mode)) {
            const int fd = ::open(a.datafile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            readable = fd >= 0;
            if (fd >= 0) ::close(fd);
        }
        if (readable) recording = NodeId{st.st_dev, st.st_ino};
    } else if (a.device.empty()) {
        recording = node_of_fd(STDIN_FILENO);
    }

    // Every path the run will write is checked before any work: a run that could only end in a
    // lost or misplaced file ends here, with the recording and every file as they were (a
    // directory made for it is removed again).
    std::unique_ptr<OutputDir> dir;
    std::vector<std::string> made_dirs; // the levels of -o this run made, outermost first
    // The summary, when asked for and its own path is sound, says so too (`json_sound`: the
    // failure is not that of the summary's path).
    auto output_failed = [&](const std::string& why, bool json_sound = true) {
        dir.reset();
        for (auto d = made_dirs.rbegin(); d != made_dirs.rend(); ++d) ::rmdir(d->c_str());
        if (!readable) {
            const DecodeOutcome o = decode_file(a.datafile, opt, report, messages, OutputDir());
            messages.finish();
            return o.exit_value;
        }
        Reporter rep(report, messages);
        print_banner(rep);
        rep.flush_report();
        rep.message(erexmsg[kStatusOpenOutput]);
        rep.message(why.c_str());
        DecodeOutcome o;
        o.status = kStatusOpenOutput;
        o.exit_value = -kStatusOpenOutput;
        o.final_line = why;
        messages.finish();
        std::string ignored;
        const RunInfo info = run_info(-1.0);
        // (A listening run's summary holds one record a line.)
        const std::string text =
            a.listen ? outcome_json_line(o, &info) : outcome_json(o, &info) + "\n";
        if (a.json == "-") {
            std::fputs(text.c_str(), stdout);
        } else if (!a.json.empty() && json_sound) {
            if (auto f = SideFile::check("--json", a.json, recording, a.overwrite, ignored)) {
                // Not where the picture or the kept audio was asked for either.
                bool shared = false;
                for (const std::string* other : {&a.plot, &a.keep_partial}) {
                    if (other->empty()) continue;
                    const auto g = SideFile::check("", *other, recording, true, ignored);
                    shared = shared || (g && g->same_place(*f));
                }
                if (!shared) f->write(text, ignored);
            }
        }
        return -kStatusOpenOutput;
    };
    if (a.output_dir.empty()) {
        dir = std::make_unique<OutputDir>();
    } else {
        opt.output_dir_name = a.output_dir;
        dir = std::make_unique<OutputDir>(a.output_dir);
        // A directory that does not exist yet is made, with every level above it that is
        // missing (like mkdir -p).
        if (!dir->valid()) {
            made_dirs = make_directories(a.output_dir);
            dir = std::make_unique<OutputDir>(a.output_dir);
        }
        if (!dir->valid()) {
            const int fd = ::open(a.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int e = fd < 0 ? errno : ENOTDIR;
            if (fd >= 0) ::close(fd);
            return output_failed("output directory " + a.output_dir + ": " + std::strerror(e));
        }
    }
    // A directory the recovered file cannot be made in is said now, not after the decode (a
    // read-only file system says so to root too).
    if (::faccessat(dir->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return output_failed("cannot create files in the output directory " + opt.output_dir_name +
                             ": " + std::strerror(errno));
    // What a killed run left in the directory goes now, whatever this run then does.
    remove_stale_files(*dir);
    SideFiles sides;
    {
        std::string why;
        // (A clash that names the summary's path leaves the summary out.)
        if (!check_side_files(a, recording, sides, why))
            return output_failed(why, why.find("--json ") == std::string::npos);
    }
    // The recovered file and its block files keep off the names the others will take.
    const std::optional<NodeId> out_dir = dir_identity(*dir);
    for (const SideFile* f : {sides.json.get(), sides.plot.get(), sides.keep_partial.get()})
        if (f && !f->is_stream() && out_dir && f->dir() == *out_dir)
            opt.taken_names.push_back(f->name());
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
        lo.keep_partial_file = sides.keep_partial;
        lo.json = a.json;
        lo.json_file = sides.json;
        lo.stop = &interrupts.stop;
#if TOLVANE_WITH_HTTP
        std::unique_ptr<LiveServer> live;
        if (a.http_port >= 0) {
            LiveServerOptions so;
            so.host = a.http_host;
            so.port = a.http_port;
            live = std::make_unique<LiveServer>(so, *dir);
            if (std::string why; !live->start(why)) {
                std::fprintf(stderr, "Tolvane-demod-decode: --http: %s\n", why.c_str());
                return -1;
            }
            const bool v6 = a.http_host.find(':') != std::string::npos;
            std::fprintf(stderr, "live page at http://%s%s%s:%d/\n", v6 ? "[" : "",
                         a.http_host.c_str(), v6 ? "]" : "", live->port());
            lo.observer = live.get();
        }
#else
        if (a.http_port >= 0) {
            std::fprintf(stderr, "Tolvane-demod-decode: --http: this build has no live page "
                                 "(built without cpp-httplib)\n");
            return -1;
        }
#endif
        line.clear();
        const DecodeOutcome o = a.device.empty() ? listen_file(a.datafile, lo, report, err, *dir)
                                                 : listen_device(a.device, lo, report, err, *dir);
        std::fflush(stdout);
        // A signal ended the listening (the decodes already begun finished, their files and
        // records stay): the run was interrupted, whatever those decodes gave.
        if (o.cancelled || interrupts.signo.load() != 0) {
            std::fprintf(stderr, "interrupted by %s\n",
                         signal_name(interrupts.signo.load()).c_str());
            return 128 + interrupts.signo.load();
        }
        return o.exit_value;
    }
    const auto started = std::chrono::steady_clock::now();
    const DecodeOutcome o = decode_file(a.datafile, opt, report, messages, *dir);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fflush(stdout);
    // A signal that came once the decode had passed its last look at the flag still stops the
    // run: no picture is drawn (or the drawing is the last thing done), and the exit value and the
    // summary, written last, say so (the files in place stay).
    bool stopped = o.cancelled || interrupts.cancel.load();
    // The one-line summary (not with --strict, whose messages are the plain procedure's), just
    // before the line that says what became of the file, so that that line stays the last.
    messages.finish(a.strict || stopped ? "" : run_summary_line(o, wall),
                    o.file_written || !o.transmissions.empty());
    line.clear();
    if (sides.plot && !stopped) {
        std::string why;
        if (!sides.plot->write_with(
                [&o, &a](const std::string& path, std::string& err) {
                    return write_plot_with_module(o, path, a.plot, err);
                },
                why))
            std::fprintf(stderr, "%s\n", why.c_str());
        stopped = interrupts.cancel.load();
    }
    int exit = stopped ? 128 + interrupts.signo.load() : o.exit_value;
    if (stopped)
        std::fprintf(stderr, "interrupted by %s\n", signal_name(interrupts.signo.load()).c_str());
    if (!a.json.empty()) {
        DecodeOutcome shown = o;
        if (stopped) shown.exit_value = exit;
        std::string why;
        const RunInfo info = run_info(wall);
        const bool ok = sides.json ? sides.json->write(outcome_json(shown, &info) + "\n", why)
                                   : write_outcome_json(shown, a.json, why, &info);
        if (!ok) {
            std::fprintf(stderr, "cannot write the summary %s\n", why.c_str());
            // A script that asked for the summary must not read success without it.
            if (exit == 0) exit = exit_value(kStatusWriteOutput, 0);
        }
    }
    return exit;
}

int main(int argc, char** argv) {
    tolvane::use_portable_resampling(); // before any thread: it sets the environment
    Interrupts interrupts;
    int exit = run_program(interrupts, argc, argv);
    // A signal that came while the run was ending in its own way (refused, failed, done) still
    // ends it as interrupted, so that a script sees one rule.
    if (const int sig = interrupts.signo.load(); sig != 0 && exit != 128 + sig) {
        std::fflush(stdout);
        std::fprintf(stderr, "interrupted by %s\n", tolvane::signal_name(sig).c_str());
        exit = 128 + sig;
    }
    return exit;
}
