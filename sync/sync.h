// Frame synchronisation: framing-sequence search, clock estimate, second pass, clock-line fit.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "demod/demod.h"
#include "demod/track.h"
#include "design/design.h"
#include "output/sink.h"

namespace tolvane {

inline constexpr int kFrameLen = 271;          // template length, track samples
inline constexpr int kSearchCandidates = 5400; // start positions tried by the initial search
inline constexpr int kConfirmReach = 72;       // confirmation shifts -72..+72
inline constexpr int kConfirmLags = 2 * kConfirmReach + 1;
inline constexpr int kConfirmSpan = kFrameLen + kConfirmLags - 1; // samples a confirmation reads
inline constexpr int kPeriodReach = 26; // block-period refinement -26..+26
inline constexpr int kSc0First = -36;   // sub-carrier 0 shifts -36..+47
inline constexpr int kSc0Last = 47;
inline constexpr int kOutlyingLimit = 278; // largest accepted line offset deviation
inline constexpr float kMinBlockPeriod = 27621.0f;
inline constexpr float kMaxBlockPeriod = 28179.0f;
inline constexpr double kFrameMean = 1.993029; // template mean, subtracted from level offsets

extern const float framing_template[271]; // framing-sequence template in track units

// Sliding Pearson correlation of r[0..n-1] against x[l..l+n-1], l = 0..m-1. Writes the best lag,
// the window mean and deviation there, and returns the correlation at the best lag.
// A lag whose window is constant has no correlation and never becomes the best lag. When no lag
// has a correlation (every window constant, or a constant reference), returns 0 with lag 0 and the
// mean and deviation of the window at lag 0.
float confirm_correlation(const float* r, const float* x, uint32_t n, uint32_t m, int* lag,
                          float* mean, float* dev);

// ---------------------------------------------------------------------------------------------
// Framing search
// ---------------------------------------------------------------------------------------------

// Misfits of the train at positions pos[0..n-1] into mse, and their spread product.
double train_product(const Track& t, const int64_t* pos, int n, float* mse);

// Confirms the framing sequence at *pos by correlation over the shifts -72..+72. When confirmed,
// moves *pos by the shift, writes the level offset of the new window to *bias (when not null) and
// returns true; otherwise leaves *pos and returns false.
bool confirm_frame(const Track& t, int32_t* pos, float* bias);

// Where the framing sequences are, and the clock lines through them: the result of the
// synchronisation stage.
struct Framing {
    std::array<std::vector<int32_t>, kNumSub> pos;  // framing positions per sub-carrier
    std::array<std::vector<uint8_t>, kNumSub> good; // 1 = confirmed by correlation
    std::array<std::vector<float>, kNumSub> bias;   // level offset at confirmed sequences
    std::array<double, kNumSub> best_product{};     // initial search: smallest spread product
    std::array<int32_t, kNumSub> best_offset{};     // and its offset from search_start
    int32_t search_start = 0;
    int32_t best_subcarrier = 0;
    int32_t anchor_frame = 0;
    int32_t clock_adjust = 0; // block-period correction of the refinement
    float refined_cpb = 0.0f; // cpb + clock_adjust
    std::array<float, kNumSub> fit_slope{};
    std::array<float, kNumSub> fit_offset{};
    float final_cpb = 0.0f; // block period of the final geometry
    int32_t sc0_shift = 0;  // sub-carrier 0's own position shift

    // Sizes every per-sequence array for n framing sequences, zeroed. Throws std::bad_alloc.
    void allocate(int32_t n);
};

// Initial-search results already known for some sub-carriers (those with `have` set).
struct KnownInitialSearch {
    std::array<bool, kNumSub> have{};
    std::array<double, kNumSub> product{};
    std::array<int32_t, kNumSub> offset{};
};

// The framing search of one demodulator pass (report lines included): initial search on every
// track, best sub-carrier, anchor, block-period refinement and confirmation on it. d is the
// leader-to-trailer distance, cpb the block period of the pass. The initial search runs the
// sub-carriers on up to `threads` threads (0: the machine's hardware threads); those in `known`
// (when given, made with the same d, nframe and cpb on the same tracks) are taken from it. Once
// `cancel` (may be null) reads true, the sub-carriers not yet searched are skipped and the search
// ends after the initial search, `fr` unfinished.
void frame_search(const Tracks& tracks, int32_t d, int32_t nframe, float cpb, int threads,
                  Reporter& rep, Framing& fr, const KnownInitialSearch* known = nullptr,
                  const std::atomic<bool>* cancel = nullptr);

// A forecast of the search's block-period correction from sub-carrier k alone: its initial search
// (written into `known`) and the refinement its own train would get, were it the best one. Cheap
// beside the demodulation, so a pass can tell early whether another is likely to follow.
int32_t own_clock_adjust(const Tracks& tracks, int k, int32_t d, int32_t nframe, float cpb,
                         KnownInitialSearch& known);

// Clock line of the best sub-carrier after a search: the fitted slope, or refined_cpb without a
// fit.
float best_clock_slope(const Framing& fr, int32_t nframe);

// True when the search had to correct the block period, so the demodulation is repeated with the
// scale second_pass_scale(slope).
inline bool needs_second_pass(const Framing& fr) {
    return fr.clock_adjust != 0;
}
float second_pass_scale(float slope);

// ---------------------------------------------------------------------------------------------
// Clock lines and final geometry
// ---------------------------------------------------------------------------------------------

// Steps after the last pass: train on all sub-carriers, sub-carrier 0 shift, confirmation of
// every sequence, framing table, clock lines, final block period (from the pass's cpb), outlying
// lines, repaired positions and level removal from the phase-difference tracks. The work of the
// sub-carriers runs on up to `threads` threads; the report lines follow in order. With `relay` (a
// decoding aid), a sub-carrier whose confirmed sequences lie on a straight line that the train,
// laid with the pass's period, has drifted away from by more than half the confirmation reach
// has its unconfirmed sequences confirmed again where that line puts them (a long recording whose
// period was not refined closely enough loses its ends otherwise).
void fix_framing(Tracks& tracks, int32_t nframe, float cpb, int threads, Reporter& rep, Framing& fr,
                 bool relay = false);
// That aid on one sub-carrier's track: the n sequences at pos, confirmed where good[f] is 1. When
// the confirmed ones lie within 16 samples of their clock line and an unconfirmed one lies more
// than half the confirmation reach from it, each unconfirmed sequence, and each confirmed more
// than 2 samples off the line (at the edge of the reach), is confirmed again at the line's
// position (pos, good and bias set where that succeeds).
void confirm_on_line(const Track& t, int32_t* pos, uint8_t* good, float* bias, int n);

// ---------------------------------------------------------------------------------------------
// Timing check (a decoding aid)
// ---------------------------------------------------------------------------------------------
inline constexpr int32_t kTimingTolerance = 30; // a third of a symbol slot
inline constexpr int kWideSteps = 40;           // wider search: +-40 confirmation windows
inline constexpr int kWideSupport = 3;          // sub-carriers a wider-search find needs

// Kinds of doubt about a framing sequence (TimingCheck::doubt).
inline constexpr uint8_t kDoubtFew = 1;   // confirmed away on too few sub-carriers to re-time it
inline constexpr uint8_t kDoubtMoved = 2; // found moved: re-timed, where re-timing is applied

// Where the sub-carriers disagree about the time of the framing sequences, and positions that
// agree. The sub-carriers share one time base: pos[k][f] - soff[k] is the same for every k.
struct TimingCheck {
    std::array<std::vector<int32_t>, kNumSub> pos; // the positions, re-timed where they disagree
    std::vector<uint8_t> inconsistent;             // per sequence: its timing disagrees
    std::vector<uint8_t> retimed;                  // per sequence: pos differs from the framing's
    std::vector<int32_t> support;                  // sub-carriers the re-timing came from
    std::vector<uint8_t> wide;                     // 1: found again by the wider search
    std::vector<uint8_t> suspect;                  // per block: either framing sequence suspect
    bool any_suspect = false;
    // Per sequence: kDoubtFew when confirmed away from its place by too few sub-carriers to
    // re-time it (with no neighbour moved alike), kDoubtMoved when re-timed, at the positions
    // doubt_pos. The blocks beside it are checked at those positions (see BlockOptions::doubt);
    // where the re-timing is applied, the blocks beside a re-timed sequence are suspect and
    // decoded again instead.
    std::vector<uint8_t> doubt;
    std::array<std::vector<int32_t>, kNumSub> doubt_pos;
};

// Inspects the framing after fix_framing: a sequence is inconsistent when its confirmed
// positions (less soff) disagree with each other, or its unconfirmed ones with a confirmation,
// by more than kTimingTolerance; or when fewer than kWideSupport sub-carriers confirmed it and a
// wider search finds it away from its position on kWideSupport or more (and more than
// confirmed it). Re-timed positions come from the agreeing confirmations, or from the wider
// search's. Reads the tracks only through confirm_frame.
TimingCheck check_timing(const Tracks& tracks, const Framing& fr, int32_t nframe);

// Blocks whose place in the transmission the timing cannot vouch for. A slip of the recording
// moves every later framing sequence alike, so the spacing of consecutive sequences (their median
// time over the sub-carriers, less soff) steps once; slips in one direction step alike. Steps of
// both signs (the timing leaves its line and comes back: sections of the recording moved or
// swapped, or slips that cancel) leave the blocks from the first such step to the last
// uncertain: the audio between may come from elsewhere in the transmission, in blocks that
// decode perfectly. A step is a spacing more than kMoveStep from the median spacing.
// The trailer closes the train: given `trailer_from_leader` (the trailer's index minus the
// leader's, when the trailer was found), the distance from the last sequence to the trailer is
// one more spacing, so that a section moved near the end, whose timing comes back only after the
// last sequence, leaves its blocks uncertain too. It steps when it lies more than
// kTrailerStep from trailer_distance(period).
inline constexpr int64_t kMoveStep = 45; // half a symbol slot
inline constexpr int64_t kTrailerStep =
    200; // the distance's spread over every clock the fit allows
std::vector<uint8_t> moved_blocks(const std::array<std::vector<int32_t>, kNumSub>& pos,
                                  int32_t nframe,
                                  std::optional<int64_t> trailer_from_leader = std::nullopt);

// The trailer's index less the leader's, minus the last framing sequence's time, on a clean
// recording whose sequences lie `period` samples apart: the trailer burst lies 10000 samples of
// the transmitter's clock after the last sequence, and the time base lags the leader's index by
// 5510 samples. Measured on every mode and length, leader indices on either grid phase and
// clock ratios 0.99 to 1.01: within 20 samples of this.
inline constexpr int64_t kNominalBlockPeriod = 27900;
constexpr int64_t trailer_distance(int64_t period) {
    return (10000 * period + kNominalBlockPeriod / 2) / kNominalBlockPeriod - 5510;
}
static_assert(trailer_distance(kNominalBlockPeriod) == 4490);
static_assert(trailer_distance(kNominalBlockPeriod * 101 / 100) == 4590);

// The largest slip the timing shows, in samples: how far a framing sequence was found from its
// place in the train (re-timed, or found moved where re-timing is not applied), or how far the
// spacing of the checked positions steps from their median spacing. 0 when none.
int64_t largest_slip(const TimingCheck& tc, const Framing& fr, int32_t nframe);

// Whether the train starts at the transmission's first framing sequence. The train is laid back
// from the trailer, its length from the leader-to-trailer distance; a slip of the recording that
// changes that count (a block or more, or less across a boundary of the count) leaves every block
// numbered wrong, each decoding perfectly under another block's number. The transmission's first
// framing sequence is the first one after the leader: it is looked for from the track's start to
// half a block after the train's first, on every sub-carrier (confirmation windows side by side),
// and taken where at least kWideSupport sub-carriers confirm one within kTimingTolerance of each
// other, the earliest such. The train's start is misplaced when it lies before the track's start,
// or more than kTrainStartTolerance from the first sequence found.
inline constexpr int64_t kTrainStartTolerance = 180; // two symbol slots
struct TrainStart {
    bool found = false;     // a first framing sequence was found
    int64_t first = 0;      // its time (less soff)
    int64_t train = 0;      // the train's first sequence (median over the sub-carriers, less soff)
    bool misplaced = false; // the blocks' numbers cannot be trusted
};
TrainStart check_train_start(const Tracks& tracks,
                             const std::array<std::vector<int32_t>, kNumSub>& pos, int32_t nframe,
                             float cpb);

} // namespace tolvane
