// Listening to a stream of samples as it arrives: the tone bursts found with the scan's tests,
// step by step, each leader paired with its trailer as soon as the trailer has passed, and the
// section of audio that holds the transmission handed out, with the same margins a recording of
// the whole stream would give it (see acquisition/scan.h), so that decoding the section equals
// decoding that section of the recording.
//
// Only a bounded window of recent audio is held: from the start of the transmission being
// received (or a little before the newest scan step when none is) to the newest sample. The
// bound, kMaxHeld, follows the longest transmission and not the time listened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "acquisition/scan.h"
#include "design/design.h"
#include "input/recording.h"
#include "spectral/spectra.h"

namespace tolvane {

struct ListenEvent {
    enum class Kind {
        kLeader,    // a leader was heard
        kComplete,  // a transmission's trailer has passed: `samples` is its section
        kAbandoned, // a leader with no trailer after it
    };
    // Why a transmission was abandoned.
    enum class Why {
        kNone,
        kNextLeader, // another leader came first
        kTooLong,    // the longest transmission has passed without a trailer
        kEnd,        // the stream ended (samples: the audio received since its section began)
    };
    Kind kind = Kind::kLeader;
    Why why = Why::kNone;
    int64_t leader = 0;           // the leader fit's sample index in the stream
    float foffset = 0.0f;         // the leader fit's frequency offset, Hz
    int64_t trailer = -1;         // the trailer's last detected scan step (kComplete)
    int64_t first = 0;            // first sample of `samples` in the stream
    std::vector<int16_t> samples; // kComplete: the section; kAbandoned at kEnd: what was heard
};

class Listener {
  public:
    // Samples fed at once are worked through in pieces of at most this many.
    static constexpr int64_t kPiece = 4096;
    // Samples read past a scan step by its tests (the leader fit's 4096-point window starts 1536
    // before the step).
    static constexpr int64_t kLookahead = 4096 - 1536;
    // Audio dropped from the front of the window only in stretches at least this long.
    static constexpr int64_t kCompactStep = 65536;
    // Samples kept after each piece: the longest section (margin before, the leader burst, the
    // longest leader-to-trailer distance, the trailer burst, margin after) and the tests'
    // look-ahead. Older audio is dropped even when a section would reach into it (a burst far
    // longer than a leader), so that the bound holds whatever the input.
    // Most samples the window ever holds: that, one piece and the compaction slack.
    static constexpr int64_t kHoldLimit = kSectionMarginBefore + 2 * 4846 + kMaxPairDistance +
                                          4096 + kSectionMarginAfter + kLookahead + 2 * sstepW;
    static constexpr int64_t kMaxHeld = kHoldLimit + kPiece + kCompactStep;

    // `split_merged`: a leader burst that began with a trailer just before it is taken as two
    // bursts, as the scan takes it (a decoding aid).
    explicit Listener(double t_period = kDefaultTPeriod, bool split_merged = true);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Appends n samples to the stream; the events they complete go to `out`, in order.
    void feed(const int16_t* x, size_t n, std::vector<ListenEvent>& out);
    // The stream ends here: what is still open is decided as in a recording that ends here.
    void finish(std::vector<ListenEvent>& out);

    int64_t position() const { return end_; }     // samples fed so far
    bool receiving() const { return lead_ >= 0; } // a leader was heard, not yet decided
    int64_t held() const { return static_cast<int64_t>(buf_.size()); }
    int64_t peak_held() const { return peak_held_; }

  private:
    // A tone burst: the first and last scan steps at which it was detected, in the stream.
    struct Burst64 {
        int64_t first = 0;
        int64_t last = 0;
        bool leader = false;
        float foffset = 0.0f;
        int64_t fit_pos = 0;
    };

    bool split_merged_ = true;
    void step(int64_t s);
    void close_burst();
    void advance(std::vector<ListenEvent>& out);
    void decide(ListenEvent::Why why, std::vector<ListenEvent>& out);
    void complete(int64_t end, std::vector<ListenEvent>& out);
    void compact();
    // Samples [first, first + n) of the stream (clipped to what is held) as a recording of their
    // own.
    Recording window(int64_t first, int64_t n) const;
    int64_t section_first(size_t lead) const;
    int64_t distance(size_t j) const;

    double t_period_;
    SpectralTables tables_;
    std::unique_ptr<SpectrumWork> work_;
    std::vector<int16_t> buf_; // stream samples [base_, end_)
    int64_t base_ = 0;
    int64_t end_ = 0;
    int64_t next_step_ = 0; // the next scan step to test
    int64_t peak_held_ = 0;
    bool finished_ = false;

    // The burst being detected, with the best leader fit among its steps.
    bool in_burst_ = false;
    Burst64 open_;
    float best_r53_ = -1.0f;

    // Closed bursts from the cursor on (and, while a leader is pending, from that leader on: when
    // it is abandoned without a trailer, the next leader may lie among them).
    std::vector<Burst64> bursts_;
    int64_t prev_last_ = -1; // last step of the burst before bursts_[0] (-1: none)
    size_t cursor_ = 0;      // next burst to look at
    long lead_ = -1;         // the pending leader (-1: none)
    long single_ = -1;       // a one-step burst after it that passed the trailer test (-1: none)
    long trail_ = -1;        // the trailer, once known (waiting for the margin after it)
    int64_t first_ = 0;      // the pending section's first sample
};

} // namespace tolvane
