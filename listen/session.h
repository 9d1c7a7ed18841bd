// Listening as a run: a stream of samples fed to a Listener, each transmission it completes
// decoded on a worker thread (as a scan decodes a section of a recording) while listening goes
// on, a line on the messages for every leader heard and every transmission received, decoded
// or abandoned, and at the end the summary of all of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demod/demod.h"
#include "driver/decoder.h"
#include "input/audio_file.h"
#include "listen/listener.h"
#include "listen/observer.h"
#include "listen/worker.h"
#include "output/output_dir.h"
#include "output/side_file.h"
#include "output/sink.h"

namespace tolvane {

struct ListenOptions {
    // How each transmission is decoded (one_section is set for it).
    DecodeOptions decode;
    // The input as named in the report and the messages.
    std::string shown_name = "-";
    // Samples (at 11025 Hz) to listen to; -1: until the stream ends or `stop`.
    int64_t max_samples = -1;
    // A WAV file (11025 Hz, 16-bit mono) for the audio of a transmission still being received
    // when listening ends; "": none. With `keep_partial_file`, written through it.
    std::string keep_partial;
    std::shared_ptr<SideFile> keep_partial_file;
    // A file that holds one summary record (one line of JSON) per transmission, a line added as
    // each comes ("-": standard output); "": none. With `json_file`, the records so far are
    // written through it after each (a reader always finds whole lines).
    std::string json;
    std::shared_ptr<SideFile> json_file;
    // Ends listening when it reads true (polled while waiting for input).
    const std::atomic<bool>* stop = nullptr;
    // Transmissions received and not yet decoded at most: listening waits for the decodes
    // beyond that (a stream fed faster than it can be decoded is held back in its pipe, rather
    // than in memory); 0: no limit.
    size_t max_queued = 4;
    // The time of a sample in the messages; empty: the stream time (stream_time()).
    std::function<std::string(int64_t)> clock;
    // Told everything the session does as it goes (a live page); null: nobody. It changes
    // nothing of the decodes, their files, the report or the messages.
    ListenObserver* observer = nullptr;
};

// The stream time of sample `n` at 11025 Hz: "+H:MM:SS.s".
std::string stream_time(int64_t n);

class ListenSession;

// One transmission's decode, as the worker runs it (a named type, as WorkerLoop is).
struct ListenDecodeJob {
    ListenSession* session;
    int index;
    std::shared_ptr<ListenEvent> event;
    void operator()() const;
};

class ListenSession {
  public:
    ListenSession(const ListenOptions& opt, Sink& report, Sink& messages, const OutputDir& dir);
    ~ListenSession();
    ListenSession(const ListenSession&) = delete;
    ListenSession& operator=(const ListenSession&) = delete;

    // Listens to n more samples.
    void feed(const int16_t* x, size_t n);
    // The input lost n samples (at 11025 Hz) here: said with the time and the count, and
    // listened to as as much silence, so that what follows keeps its timing.
    void lost(int64_t n);
    // Ends listening (`why`, when not empty, is said first): what is being received is decided
    // as at the end of a recording, the decodes still queued are finished, and the outcome of
    // all transmissions is returned as a scan's (exit value 0 only when all were intact).
    DecodeOutcome finish(const std::string& why);

    const Listener& listener() const { return *listener_; }
    // A message line from the thread that feeds (kept whole beside the decodes' output).
    void say(const std::string& line);

  private:
    friend struct ListenDecodeJob;
    void handle(ListenEvent& e);
    void decode(int index, ListenEvent e);
    void record(int index, DecodeOutcome o);
    std::string time_of(int64_t n) const { return opt_.clock ? opt_.clock(n) : stream_time(n); }
    // A message line (out_m_ held), also told to the observer.
    void tell(const std::string& line);
    // Message text of whole lines (out_m_ held), told line by line.
    void tell_text(const std::string& text);

    const ListenOptions& opt_;
    Sink& report_;
    Sink& messages_;
    const OutputDir& dir_;
    std::unique_ptr<Listener> listener_;
    std::mutex out_m_; // the sinks, the JSON file and the outcomes
    std::vector<std::pair<int, DecodeOutcome>> outcomes_;
    std::string json_lines_;      // the summary records so far, for json_file
    bool summary_failed_ = false; // a record could not be written (under out_m_)
    Tracks tracks_;               // the decodes' track storage (used by the worker alone)
    std::vector<ListenEvent> events_;
    int count_ = 0;
    std::unique_ptr<Worker> worker_; // last: it is joined before the rest goes
};

// Listens to the stream at `path` ("-": standard input; a pipe, a FIFO or a file, read as it
// comes) until it ends, opt.max_samples have been listened to or opt.stop is raised. The input's
// failures end it as they end a decode (status 6 or 7, the path and the reason).
DecodeOutcome listen_file(const std::string& path, const ListenOptions& opt, Sink& report,
                          Sink& messages, const OutputDir& dir);

} // namespace tolvane
