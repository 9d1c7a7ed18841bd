/*
 * Turns a stream of samples into decoded transmissions. Samples pass through feed() to the
 * listener, and handle() announces its events on the feeding thread, queueing each complete
 * section for a worker that runs decode(). Both threads add outcomes to one list, which out_m_
 * guards together with the report and message sinks. finish() ends the stream, waits for the
 * queued decodes and then picks the outcome that stands for the whole run. listen_file() drives
 * such a session from a file or standard input, feeding chunks until the input ends, a stop is
 * asked for or the sample limit is reached.
 */
#include "listen/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "driver/scan.h"
#include "driver/summary_json.h"
#include "listen/stream_input.h"
#include "output/wav_bytes.h"
#include "report/status.h"

namespace tolvane {

namespace {

// Both the WAV header and the times shown by stream_time() rest on this rate, so samples must
// already be converted to it when they get here.
constexpr int kRate = 11025;

// Adds the newline only where the line lacks one, so an empty line comes out as a bare newline.
// The flush makes each line visible at once to whoever follows a live run.
void put_line(Sink& s, const std::string& line) {
    s.write(line.data(), line.size());
    if (line.empty() || line.back() != '\n') s.write("\n", 1);
    s.flush();
}

// A canonical 16-bit mono WAV at 11025 Hz.
bool write_wav(const std::string& path, const std::vector<int16_t>& x, std::string& err) {
    // The whole file is built in memory first, so audio too long for the format is refused before
    // fopen() truncates a file already at the path.
    std::vector<unsigned char> bytes;
    if (!canonical_wav_bytes(x, kRate, bytes)) {
        err = path + ": too long for a WAV file";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose() may change errno, so the write's error is saved first. The close is checked as well
    // because buffered bytes may only reach the disk there.
    const int e = errno;
    if (std::fclose(f) != 0 || !ok) {
        err = path + ": " + std::strerror(ok ? errno : e);
        return false;
    }
    return true;
}

// One line of JSON appended to `path` ("-": standard output).
bool append_json(const std::string& path, const std::string& line, std::string& err) {
    if (path == "-") {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        return true;
    }
    // Opened anew for each line and in append mode, so lines already in the file are kept and the
    // new one goes at its current end.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = "cannot write the summary " + path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t w = ::write(fd, line.data(), line.size());
    const int e = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as a full disk; only a negative result uses
    // the saved error.
    if (w != static_cast<ssize_t>(line.size())) {
        err = "cannot write the summary " + path + ": " + std::strerror(w < 0 ? e : ENOSPC);
        return false;
    }
    return true;
}

// The text completes the "is abandoned: " message in handle() and is also what the observer is
// given. kNone yields an empty string.
const char* why_text(ListenEvent::Why why) {
    switch (why) {
    case ListenEvent::Why::kNextLeader:
        return "another leader came before its trailer";
    case ListenEvent::Why::kTooLong:
        return "no trailer within the longest a transmission can last";
    case ListenEvent::Why::kEnd:
        return "listening ended before its trailer";
    default:
        return "";
    }
}

} // namespace

// Writes the kept audio to a path, for SideFile::write_with. (A named type, not a lambda: the
// receiver library holds no local type information.)
struct PartialAudioWriter {
    // Held by reference, so the writer must not outlive the event whose samples it names.
    const std::vector<int16_t>& samples;
    bool operator()(const std::string& path, std::string& why) const {
        return write_wav(path, samples, why);
    }
};

// Passes a decode's progress on to the observer (a named type, as above).
struct ProgressToObserver {
    ListenObserver* observer;
    int index;
    void operator()(const char* stage, int percent) const {
        observer->progress(index, stage, percent);
    }
};

// Keeps a decode's report and tells the observer each block line as it is written: the lines
// with "||", the block's number first and its flag ('+': decoded) last.
class BlockLineTap : public Sink {
  public:
    BlockLineTap(ListenObserver& observer, int index) : observer_(observer), index_(index) {}
    // Text may arrive in fragments of any size: a line is examined only once its newline has come.
    // A last line without one stays in text() but is not told to the observer.
    void write(const char* text, size_t n) override {
        for (size_t k = 0; k < n; ++k) {
            text_.push_back(text[k]);
            if (text[k] == '\n') line_done();
        }
    }
    const std::string& text() const { return text_; }

  private:
    // For a line such as "  12 || ... +" the spaces are skipped, the digits give 12, and the last
    // visible character '+' makes it a good block. Lines without "||", or not starting with a
    // number, are passed over.
    void line_done() {
        const std::string_view line = std::string_view(text_).substr(line_start_);
        line_start_ = text_.size();
        if (line.find("||") == std::string_view::npos) return;
        size_t i = line.find_first_not_of(' ');
        int block = 0;
        bool digits = false;
        // The bound on block keeps the number from overflowing: at most 99999 is extended by one
        // more digit, so it ends no higher than 999999.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && block < 100000; ++i) {
            block = block * 10 + (line[i] - '0');
            digits = true;
        }
        const size_t last = line.find_last_not_of(" \r\n");
        if (!digits || last == std::string_view::npos) return;
        observer_.block(index_, block, line[last] == '+');
    }

    ListenObserver& observer_;
    int index_;
    std::string text_;
    size_t line_start_ = 0;
};

// Rounds to the nearest tenth before splitting into fields, so a carry reaches the seconds and
// minutes: 59.96 s shows as +0:01:00.0. For n = 1000000, (10000000 + 5512) / 11025 gives 907
// tenths, shown as +0:01:30.7.
std::string stream_time(int64_t n) {
    const int64_t tenths = (n * 10 + kRate / 2) / kRate;
    char b[48];
    std::snprintf(b, sizeof b, "+%" PRId64 ":%02d:%02d.%d", tenths / 36000,
                  static_cast<int>(tenths / 600 % 60), static_cast<int>(tenths / 10 % 60),
                  static_cast<int>(tenths % 10));
    return b;
}

// A sample rate given for the decode also sets the listener's sample period, and a strict decode
// turns off its splitting of merged bursts.
ListenSession::ListenSession(const ListenOptions& opt, Sink& report, Sink& messages,
                             const OutputDir& dir)
    : opt_(opt), report_(report), messages_(messages), dir_(dir),
      listener_(std::make_unique<Listener>(opt.decode.sample_rate ? 1.0 / *opt.decode.sample_rate
                                                                  : kDefaultTPeriod,
                                           !opt.decode.strict)),
      worker_(std::make_unique<Worker>()) {}

ListenSession::~ListenSession() = default;

// The caller must hold out_m_; say() is the form that takes it. The mutex is not recursive, so
// code already under the lock has to call this one.
void ListenSession::tell(const std::string& line) {
    put_line(messages_, line);
    if (!opt_.observer) return;
    opt_.observer->message(!line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1)
                                                                : line);
}

// Also needs out_m_ held. The sink gets the text unchanged, while the observer gets one message
// per line: "a\nb" gives two, and a final newline adds no empty one.
void ListenSession::tell_text(const std::string& text) {
    messages_.write(text.data(), text.size());
    if (!opt_.observer) return;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        opt_.observer->message(text.substr(at, nl - at));
        at = nl + 1;
    }
}

void ListenSession::say(const std::string& line) {
    std::lock_guard<std::mutex> lock(out_m_);
    tell(line);
}

// A summary that cannot be written does not stop the session: the failure is said and remembered
// in summary_failed_, which keeps finish() from returning exit value 0.
void ListenSession::record(int index, DecodeOutcome o) {
    // (out_m_ held by the caller.)
    if (opt_.json_file) {
        // This file is handed the full text so far each time, unlike the path below, which gets
        // one appended line per transmission.
        json_lines_ += outcome_json_line(o);
        std::string err;
        if (!opt_.json_file->write(json_lines_, err)) {
            tell("cannot write the summary " + err);
            summary_failed_ = true;
        }
    } else if (!opt_.json.empty()) {
        std::string err;
        if (!append_json(opt_.json, outcome_json_line(o), err)) {
            tell(err);
            summary_failed_ = true;
        }
    }
    // The index is kept beside the outcome because outcomes are recorded as they are settled, not
    // in stream order; finish() sorts by it.
    outcomes_.emplace_back(index, std::move(o));
}

// Runs on the worker. The decode itself holds no lock, so the feeding thread can go on announcing
// events; out_m_ is taken only to publish the result.
void ListenSession::decode(int index, ListenEvent e) {
    const int64_t last = e.first + static_cast<int64_t>(e.samples.size()) - 1;
    char shown[160];
    std::snprintf(shown, sizeof shown, " (transmission %d: samples %" PRId64 " to %" PRId64 ")",
                  index, e.first, last);
    DecodeOptions dopt = opt_.decode;
    dopt.one_section = true;
    dopt.scan = false;
    // Decodes run one at a time on the worker, each into the tracks of the one before.
    dopt.track_storage = &tracks_;
    if (opt_.observer) dopt.progress = ProgressToObserver{opt_.observer, index};
    DecodeOutcome o;
    try {
        // Both branches leave the report and message text in the outcome, so the code after them
        // prints it the same way. The observer's branch supplies its own sinks in order to see
        // block lines while the decode is still running.
        if (opt_.observer) {
            BlockLineTap report(*opt_.observer, index);
            StringSink messages;
            o = decode_samples(e.samples.data(), static_cast<int64_t>(e.samples.size()),
                               opt_.shown_name + shown, dopt, report, messages, dir_);
            o.report = report.text();
            o.messages = messages.text();
        } else {
            o = decode_samples(e.samples.data(), static_cast<int64_t>(e.samples.size()),
                               opt_.shown_name + shown, dopt, dir_);
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory fails this transmission alone. The outcome is rebuilt from
        // scratch, as the exception may have left it partly filled, and the session goes on.
        o = DecodeOutcome{};
        o.status = kStatusNoMemory;
        o.exit_value = exit_value(kStatusNoMemory, 0);
        o.messages = std::string(erexmsg[kStatusNoMemory]) + "\n";
    }
    o.first_sample = e.first;
    o.last_sample = last;
    // Held to the end of the method, so one transmission's report, messages and verdict come out
    // together, with no line from the feeding thread between them.
    std::lock_guard<std::mutex> lock(out_m_);
    report_.write(o.report.data(), o.report.size());
    report_.flush();
    tell_text(o.messages);
    if (o.file_written)
        tell("transmission " + std::to_string(index) + " decoded: file " + o.recovered);
    else if (o.cancelled)
        tell("transmission " + std::to_string(index) + " not decoded: interrupted");
    else
        tell("transmission " + std::to_string(index) + " decoded: no file recovered (exit value " +
             std::to_string(o.exit_value) + ")");
    // Both texts have been written out by now. Clearing them keeps a long session from holding
    // every report, and means the observer and the summary get the outcome without them.
    o.report.clear();
    o.messages.clear();
    if (opt_.observer) opt_.observer->decoded(index, o);
    record(index, std::move(o));
}

// Moves the samples out of the shared event, so a job can be run only once; a second run would
// find the event already emptied.
void ListenDecodeJob::operator()() const {
    session->decode(index, std::move(*event));
}

// Runs on the feeding thread. A leader gets no number yet: count_ advances only when its
// transmission is complete or abandoned, so both kinds share one numbering.
void ListenSession::handle(ListenEvent& e) {
    char off[32];
    std::snprintf(off, sizeof off, "%+.1f Hz", static_cast<double>(e.foffset));
    switch (e.kind) {
    case ListenEvent::Kind::kLeader:
        if (opt_.observer) opt_.observer->leader(e.leader, time_of(e.leader), e.foffset);
        say("leader at " + time_of(e.leader) + ", offset " + off);
        return;
    case ListenEvent::Kind::kComplete: {
        const int index = ++count_;
        say("trailer at " + time_of(e.trailer) + ": transmission " + std::to_string(index) +
            " received (samples " + std::to_string(e.first) + " to " +
            std::to_string(e.first + static_cast<int64_t>(e.samples.size()) - 1) + "), decoding");
        // Told before the job is queued, so the observer hears of the transmission before any
        // progress on it. The sizes must also be read here, since the push moves the event away.
        if (opt_.observer)
            opt_.observer->received(index, e.first,
                                    e.first + static_cast<int64_t>(e.samples.size()) - 1,
                                    time_of(e.leader));
        worker_->push(ListenDecodeJob{this, index, std::make_shared<ListenEvent>(std::move(e))});
        return;
    }
    case ListenEvent::Kind::kAbandoned: {
        const int index = ++count_;
        std::string line = "the transmission whose leader was at " + time_of(e.leader) +
                           " is abandoned: " + why_text(e.why);
        // Only an event ended by the end of the stream carries audio when abandoned. keep_partial
        // must be set even when keep_partial_file does the writing, as it is the name shown in the
        // message.
        if (e.why == ListenEvent::Why::kEnd && !opt_.keep_partial.empty() && !e.samples.empty()) {
            std::string err;
            const bool kept =
                opt_.keep_partial_file
                    ? opt_.keep_partial_file->write_with(PartialAudioWriter{e.samples}, err)
                    : write_wav(opt_.keep_partial, e.samples, err);
            if (kept)
                line += "; its audio so far (samples " + std::to_string(e.first) + " on) is in " +
                        opt_.keep_partial;
            else
                line += "; its audio cannot be kept: " + err;
        }
        // No decode runs for this one, so its outcome is made here. Its first_sample is the
        // leader's position, not the start of the section.
        DecodeOutcome o;
        o.status = kStatusNoTrailer;
        o.exit_value = exit_value(kStatusNoTrailer, 0);
        o.first_sample = e.leader;
        o.final_line = "no trailer after the leader at sample " + std::to_string(e.leader);
        // Taken only after the audio has been written, so a slow disk does not hold up the
        // worker's output.
        std::lock_guard<std::mutex> lock(out_m_);
        tell(line);
        if (opt_.observer) opt_.observer->abandoned(index, e.leader, why_text(e.why));
        record(index, std::move(o));
        return;
    }
    }
}

// A negative max_samples means no limit. Otherwise the piece is cut to what is left: with a limit
// of 110250 and 108000 samples fed, a piece of 4096 is cut to 2250, and later pieces to 0.
void ListenSession::feed(const int16_t* x, size_t n) {
    if (opt_.max_samples >= 0) {
        const int64_t left = opt_.max_samples - listener_->position();
        n = static_cast<size_t>(std::clamp<int64_t>(left, 0, static_cast<int64_t>(n)));
    }
    if (n == 0) return;
    // Must come before the listener is fed: until then its position is still the stream index of
    // x[0].
    if (opt_.observer) opt_.observer->samples(listener_->position(), x, n);
    events_.clear();
    listener_->feed(x, n, events_);
    for (ListenEvent& e : events_) handle(e);
    // A max_queued of 0 or less skips this, so the queue of decodes puts no brake on feeding.
    if (opt_.max_queued > 0) worker_->wait_at_most(opt_.max_queued);
}

// The message comes first, so its time is where the gap begins. The silence goes through feed()
// and so counts towards max_samples, in blocks of at most 65536: a loss of 150000 is fed as 65536,
// 65536 and 18928.
void ListenSession::lost(int64_t n) {
    if (n <= 0) return;
    const int64_t at = listener_->position();
    say("input fell behind at " + time_of(at) + ": " + std::to_string(n) +
        " samples lost (replaced by silence)");
    const std::vector<int16_t> zeros(static_cast<size_t>(std::min<int64_t>(n, 1 << 16)), 0);
    for (int64_t left = n; left > 0;) {
        const int64_t k = std::min<int64_t>(left, static_cast<int64_t>(zeros.size()));
        feed(zeros.data(), static_cast<size_t>(k));
        left -= k;
    }
}

// The order matters: the listener's last events may queue more decodes, so the worker is drained
// after them. The lock is taken only after that, because a decode needs out_m_ to publish its
// result and waiting with it held would hang.
DecodeOutcome ListenSession::finish(const std::string& why) {
    if (!why.empty()) say(why);
    events_.clear();
    listener_->finish(events_);
    for (ListenEvent& e : events_) handle(e);
    worker_->drain();
    std::lock_guard<std::mutex> lock(out_m_);
    // An abandoned transmission is recorded at once and may overtake an earlier one still being
    // decoded; sorting by index restores the stream's order.
    std::sort(outcomes_.begin(), outcomes_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DecodeOutcome> ts;
    for (auto& p : outcomes_) ts.push_back(std::move(p.second));
    outcomes_.clear();
    if (ts.empty()) {
        tell("no transmission heard in " + stream_time(listener_->position()) + " of audio");
        DecodeOutcome o;
        o.status = kStatusNoLeader;
        o.exit_value = exit_value(kStatusNoLeader, 0);
        o.final_line = "no transmission heard";
        return o;
    }
    bool cancelled = false;
    // Index of the first transmission that was not both written and intact; ts.size() stands for
    // none.
    size_t fail = ts.size();
    for (size_t i = 0; i < ts.size(); ++i) {
        cancelled = cancelled || ts[i].cancelled;
        if (fail == ts.size() && !(ts[i].file_written && ts[i].intact)) fail = i;
    }
    // The first failure speaks for the run, or the first transmission when all succeeded: with
    // good, no trailer, good, it is the second. This is a copy because the full list is still
    // needed for the summary line.
    DecodeOutcome top = ts[fail == ts.size() ? 0 : fail];
    if (fail == ts.size())
        top.exit_value = 0;
    else if (top.exit_value == 0)
        top.exit_value = exit_value(kStatusUnknown, 0); // not intact: never 0
    // A script that asked for the summary must not read success without it.
    if (summary_failed_ && top.exit_value == 0) top.exit_value = exit_value(kStatusWriteOutput, 0);
    top.cancelled = cancelled;
    top.final_line = scan_summary(ts);
    tell(top.final_line);
    // Moved last, since scan_summary() above still reads the list.
    top.transmissions = std::move(ts);
    return top;
}

namespace {

// The code also indexes the message table, so it must be a valid status. An empty detail adds no
// second line.
DecodeOutcome input_failed(Sink& messages, int code, const std::string& detail) {
    put_line(messages, erexmsg[code]);
    if (!detail.empty()) put_line(messages, detail);
    DecodeOutcome o;
    o.status = code;
    o.exit_value = exit_value(code, 0);
    return o;
}

} // namespace

DecodeOutcome listen_file(const std::string& path, const ListenOptions& opt, Sink& report,
                          Sink& messages, const OutputDir& dir) {
    // Checked before the rate is turned into a period below, so a rate of zero never reaches the
    // division. Both bounds are themselves accepted.
    if (opt.decode.sample_rate) {
        // Written so that a NaN rate (every comparison false) is refused too.
        const double r = *opt.decode.sample_rate;
        if (!(r >= 2000.0 && r <= 100000.0)) return input_failed(messages, kStatusSampleRate, "");
    }
    const bool std_in = path == "-";
    // Standard input is duplicated, so closing fd at the end leaves the process's own descriptor
    // open.
    const int fd = std_in ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return input_failed(messages, e == ENOENT ? kStatusStat : kStatusOpenInput,
                            path + ": " + std::strerror(e));
    }
    struct stat st {};
    // Opening a directory for reading succeeds and only reading it fails, so it is caught here
    // with a clear message. If fstat() itself fails, the input is tried anyway.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return input_failed(messages, kStatusOpenInput, path + ": " + std::strerror(EISDIR));
    }
    AudioReadOptions ro;
    ro.t_period = opt.decode.sample_rate ? 1.0 / *opt.decode.sample_rate : kDefaultTPeriod;
    ro.rate_given = opt.decode.sample_rate.has_value();
    ro.channel = opt.decode.channel;
    DecodeOutcome o;
    {
        // On the normal path this block ends the session and the reader before fd is closed.
        StreamInput in(fd, ro, opt.stop);
        switch (in.error()) {
        case AudioError::kNone:
            break;
        case AudioError::kNoChannel:
            ::close(fd);
            put_line(messages, path + ": --channel " + std::to_string(opt.decode.channel) +
                                   " asked for, but the stream has " +
                                   std::to_string(in.channels()) + " channel" +
                                   (in.channels() == 1 ? "" : "s"));
            o.status = kStatusUsage;
            o.exit_value = -kStatusUsage;
            return o;
        case AudioError::kRate:
            ::close(fd);
            return input_failed(messages, kStatusSampleRate,
                                path + ": " + refused_rate_detail(in.file_rate()));
        case AudioError::kResample:
            ::close(fd);
            return input_failed(messages, kStatusFilterMemory, path + ": " + in.detail());
        default:
            ::close(fd);
            return input_failed(messages, kStatusOpenInput, path + ": read failed: " + in.detail());
        }
        if (in.kind() == AudioKind::kRaw)
            put_line(messages, path + ": not a recognised audio stream; read as raw 16-bit "
                                      "little-endian mono samples after a 44-byte header");
        if (in.channels() > 1)
            put_line(messages, path + ": " + std::to_string(in.channels()) +
                                   " channels; listening to channel " +
                                   std::to_string(in.channel()));
        if (in.resampled())
            put_line(messages, path + ": resampled from " + std::to_string(in.file_rate()) +
                                   " Hz to 11025 Hz");
        // Made only once the input has been accepted, so a refused input ends with its own status
        // and not with "no transmission heard".
        ListenSession session(opt, report, messages, dir);
        session.say("listening to " + path);
        std::vector<int16_t> chunk;
        std::string why;
        for (;;) {
            // Tested before reading, so a live input is not waited on once the limit is reached.
            // feed() has cut the last chunk, so the position does not pass the limit.
            if (opt.max_samples >= 0 && session.listener().position() >= opt.max_samples) {
                why = "listening ended after " + stream_time(session.listener().position()) +
                      " (--duration)";
                break;
            }
            if (!in.read(chunk)) {
                // The stop flag is looked at first, so an interrupted read is reported as an
                // interruption even if the reader also shows an error.
                if (opt.stop && opt.stop->load())
                    why = "listening interrupted at " + stream_time(session.listener().position());
                else if (in.error() != AudioError::kNone)
                    why = path + ": read failed: " + in.detail() + "; listening ended at " +
                          stream_time(session.listener().position());
                else
                    why = "the stream ended at " + stream_time(session.listener().position());
                break;
            }
            session.feed(chunk.data(), chunk.size());
        }
        // Reached from each way out of the loop, so a transmission still open and decodes still
        // queued are settled after an interruption or a read error too.
        o = session.finish(why);
    }
    ::close(fd);
    return o;
}

} // namespace tolvane
