// Sub-carrier demodulation: mixing, decimation, interpolation, phase and amplitude tracks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "demod/filters.h"
#include "demod/track.h"
#include "design/design.h"
#include "input/recording.h"

namespace tolvane {

// The tracks of all sub-carriers, the result of the demodulation stage.
struct Tracks {
    int64_t ntrack = 0;               // values per sub-carrier (samples from L + 2048 to the end)
    std::array<Track, kNumSub> dif7n; // phase-difference tracks, level units
    std::array<Track, kNumSub> dmamp; // amplitude tracks
    // Entry k is true while dmamp[k] holds, in place of the amplitude track, the per-sample
    // amplitudes it is the mean of (demodulated with AmpTracks::deferred, until
    // finish_amplitudes).
    std::array<bool, kNumSub> amp_deferred{};
};

// Whether a demodulation derives the amplitude tracks as it goes, or leaves in their storage
// the per-sample amplitudes they are formed from: a pass whose amplitude tracks may never be read
// (one that is likely to be followed by another) then forms them only once they are wanted.
enum class AmpTracks { derived, deferred };

// The order of a demodulation on one thread: sub-carrier `first` is demodulated first, with its
// tracks derived; `then` is called with them complete and says how the others are demodulated.
// With more threads the sub-carriers run side by side, all derived, and `then` is not called; nor
// is it when `first` fails. The tracks are the same whatever the schedule.
struct DemodSchedule {
    int first = 0;
    std::function<AmpTracks(const Tracks&)> then;
};

// What the demodulation needs to know of the transmission.
struct DemodPlan {
    int32_t L = 0;                     // the leader's sample index
    std::array<double, kNumSub> fc{};  // sub-carrier frequencies, Hz
    double t_period = kDefaultTPeriod; // sample period, s
    double drift_rate = 0.0;           // Hz per second
    double ph_acc = 0.0;               // radians per sample squared
};

// How far a demodulation has got, for a caller that shows it from another thread: `total` is set
// once the length is known, and every sub-carrier's thread adds the track values it has made to
// `done`. Counting changes no result.
struct DemodProgress {
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> total{0}; // track values of all sub-carriers (0 until known)
};

// The demodulation stage: fills `out` for all 8 sub-carriers of the recording, the sub-carriers
// on up to `threads` threads (0: the machine's hardware threads). The tracks are derived from
// each chunk as it is demodulated: nothing is written anywhere else and no full-length phase or
// amplitude array exists. Storage already in `out` of the right size is reused. Returns 0 or the
// StatusCode that ends the run (the lowest sub-carrier's when several fail). `progress`, when
// given, is started from 0 and kept up to date. `cancel` (may be null) is polled every few
// thousand samples of each sub-carrier: once it reads true the stage stops early and returns
// kStatusUnknown, its tracks unfinished (the caller tells a cancellation by the flag itself).
int demodulate(const Recording& rec, const DemodPlan& plan, int threads, Tracks& out,
               DemodProgress* progress = nullptr, const DemodSchedule* schedule = nullptr,
               const std::atomic<bool>* cancel = nullptr);

// Forms the amplitude tracks left deferred, in place, with exactly the values AmpTracks::derived
// gives (sub-carriers on up to `threads` threads). Does nothing to tracks already derived.
void finish_amplitudes(Tracks& tracks, int threads);

// The receiver's own demodulation of one sub-carrier of an in-memory recording, used by the
// transmitter's pre-compensation and by tests. x[0..n-1] are the samples (sample index 0 first),
// L the leader's sample index, fc the sub-carrier frequency in Hz, T the sample period, r the
// drift rate in Hz/s. Writes the unwrapped phase and the amplitude of every sample from L + 2048
// to the end (ntrack values each). Returns 0, or a StatusCode on failure.
int demod_subcarrier_mem(const int16_t* x, int64_t n, int32_t L, double fc, double T, double r,
                         std::vector<float>& phase, std::vector<float>& amp);

// Derives the tracks from ntrack phase and amplitude values: dif[0..ntrack-118] and
// amp_track[0..ntrack-112] (entry i belongs to input sample L + 2149 + i).
void derive_tracks(const float* phi, const float* A, int64_t ntrack, float* dif, float* amp_track);

// The same derivation fed piece by piece: push() takes the next phase and amplitude values of a
// sub-carrier and writes every entry of dif[0..ndif) and amp_track[0..namp) they complete, with
// exactly the values derive_tracks gives for the whole arrays (ndif = ntrack - 117, namp = ntrack -
// 111). Only the values still needed are kept.
// With `defer`, amp_track instead receives A[91 ..] (namp + 20 values from amp_track[0], the last
// 20 in the storage's zero guard), from which finish_amplitudes forms the entries.
class TrackDeriver {
  public:
    TrackDeriver(float* dif, int64_t ndif, float* amp_track, int64_t namp, bool defer = false);
    void push(const float* phi, const float* A, int count);
    int64_t received() const { return have_; } // values pushed so far
    // Sets to zero every entry of dif and amp_track (with `defer`, of the values it receives)
    // not yet written, for a demodulation that stops short.
    void clear_unwritten();

  private:
    float* dif_;
    float* amp_;
    int64_t ndif_, namp_;
    bool defer_;
    int64_t have_ = 0;     // values pushed
    int64_t base_ = 0;     // index of phi_[0], A_[0]
    int64_t next_dif_ = 0; // first entry not yet written
    int64_t next_amp_ = 0;
    std::vector<float> phi_, A_, e_;
};

// ---------------------------------------------------------------------------------------------
// The chunk machinery shared by the stage and the in-memory demodulation (exposed for tests).
// ---------------------------------------------------------------------------------------------
inline constexpr int kChunkIn = 2707;            // input samples per chunk
inline constexpr int kChunkOut = 920;            // outputs per chunk
inline constexpr int kChunkLeadIn = 893;         // samples before the first output
inline constexpr int kChunkTail = 1813;          // lead-in plus outputs
inline constexpr int64_t kFirstOutOffset = 2048; // first output, samples after the leader index
inline constexpr int64_t kFirstInOffset = 1155;  // first chunk's first sample after the leader
inline constexpr double kLevelUnit = 0.7394541822148133; // 2 pi / sqrt(72.2) radians
inline constexpr double kTwoPi = 6.283185307179586476925286766559;

// Local oscillator of one sub-carrier: phase theta (radians) and phase step per sample.
struct demod_osc {
    double w = 0.0;     // step at the first sample of the sub-carrier
    double a = 0.0;     // step increment per sample (phase acceleration)
    double theta = 0.0; // phase at the current sample
    double step = 0.0;  // step to the next sample, before its increment
};

// The same into the layout the first decimator takes (see decimate_by_5_split): sample j's products
// at (j % 5) * kDs1Phase + j / 5 of c and sn, which hold kMixSplit floats.
inline constexpr int kMixSplit = 2712;

// Mixes n (1 to kMixLanes) chunks side by side, chunk i with samples s[i] and oscillator o[i],
// into c[i], sn[i]: each chunk's products and final oscillator exactly those mix_chunk_split
// gives (the oscillators step in vector lanes, each lane with the same operations in the same
// order).
inline constexpr int kMixLanes = 8;

// Unwrapping state of one sub-carrier.
struct demod_unwrap {
    double offset = 0.0; // multiple of 2 pi added to the raw phase
    double prev = 0.0;   // last unwrapped phase
    bool started = false;
};

// Working arrays of one chunk.
struct demod_work {
    float Lo1c[kMixSplit], Lo1s[kMixSplit]; // split by phase (mix_chunk_split)
    float Lo1cf[539], Lo1sf[539];
    float Lo2cs1[131], Lo2ss1[131];
    float Lo2cs2[52], Lo2ss2[52];
    float Ssbc[kChunkOut], Ssbs[kChunkOut];
};

// Demodulates one chunk of kChunkIn samples into kChunkOut unwrapped phase values and
// amplitudes (for chunk samples 893 .. 1812). Returns 0, or -1 when the interpolator cannot
// obtain its buffer.
int demod_chunk(const int16_t* samsi, demod_osc& o, demod_unwrap& uw, demod_work& wk, float* phase,
                float* amp);

// The same for a chunk already mixed into c, sn (as mix_chunk_split leaves them).
// It is the two steps below in turn.
int demod_mixed_chunk(const float* c, const float* sn, demod_unwrap& uw, demod_work& wk,
                      float* phase, float* amp);

// The chunk's baseband at the input rate, wk.Ssbc and wk.Ssbs, from the mixed c, sn: a function of
// the chunk alone. Returns 0, or -1 when the interpolator cannot obtain its buffer.
int baseband_chunk(const float* c, const float* sn, demod_work& wk);

// The unwrapped phases and amplitudes of a chunk's baseband c, sn (kChunkOut values each),
// continuing the unwrapping from `uw`: the step that links a chunk to the one before.
void unwrap_chunk(const float* c, const float* sn, demod_unwrap& uw, float* phase, float* amp);

} // namespace tolvane
