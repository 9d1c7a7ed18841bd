// The live page of a listening run (--http): a small web server that shows, as they come, the
// audio band (spectrum, waterfall, input level), every transmission heard with its blocks and
// outcome, the files received (each downloadable) and the run's messages.
//
// It is fed as the session's observer and never holds the decoding up: each call copies what it
// needs under a short lock into bounded per-client queues and returns. A client whose queue is
// full loses the frames of the band and the intermediate states of a transmission (the next state
// carries them); one that still falls behind is disconnected (its page reconnects and is sent the
// whole state again). At most `max_clients` follow the events at a time.
//
// Only reads are served: the page, its script and style, the event stream (Server-Sent Events) and
// the files this run wrote, by their number in the run (/file/N), never by a name or a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "listen/observer.h"
#include "output/output_dir.h"

namespace tolvane {

struct LiveServerOptions {
    std::string host = "127.0.0.1";      // the address listened on
    int port = 0;                        // 0: any free port (port() tells which)
    int max_clients = 8;                 // event streams followed at once; more are refused (503)
    size_t queue_bytes = 1 << 20;        // events waiting for one client at most
    double max_frames_per_second = 12.0; // band frames sent at most, whatever the input's pace
    int keep_messages = 400;             // message lines a new client is sent at most
    int keep_transmissions = 500;        // transmissions kept for a new client at most
    int64_t max_download = int64_t{1} << 26; // a file longer than this is not served
};

class LiveServer : public ListenObserver {
  public:
    LiveServer(const LiveServerOptions& opt, const OutputDir& dir);
    ~LiveServer() override;
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds the address and starts serving; false with `why` when the address cannot be had.
    bool start(std::string& why);
    // Ends every event stream and stops serving (done by the destructor too).
    void stop();
    int port() const;
    const std::string& host() const;

    // For measurement and tests: event streams followed now, bytes waiting in all their queues
    // now and at most so far, and streams disconnected for falling behind.
    int clients() const;
    size_t queued_bytes() const;
    size_t peak_queued_bytes() const;
    int64_t dropped_clients() const;

    void samples(int64_t first, const int16_t* x, size_t n) override;
    void leader(int64_t at, const std::string& time, float foffset) override;
    void received(int index, int64_t first, int64_t last, const std::string& time) override;
    void progress(int index, const char* stage, int percent) override;
    void block(int index, int block, bool good) override;
    void decoded(int index, const DecodeOutcome& o) override;
    void abandoned(int index, int64_t leader, const std::string& why) override;
    void message(const std::string& line) override;

    struct State;

  private:
    std::unique_ptr<State> s_;
};

} // namespace tolvane
