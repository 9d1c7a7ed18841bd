// Transmitter: in-band file format, outer and inner encoding, timeline and waveform synthesis.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "design/design.h"

namespace tolvane::tx {

inline constexpr double kFs = 11025.0;              // output sample rate, Hz
inline constexpr double kUnit = 0.7394541822148133; // one level, radians: 2*pi/sqrt(72.2)
inline constexpr int kSlotLen = 90;                 // samples per symbol slot
inline constexpr int kFirstCentre = 5071;           // centre of slot 0 on sub-carrier 0
inline constexpr int kBlockSlots = 310;             // framing slots + data symbols of a block
inline constexpr int kCodeLen = 306;                // outer code word length
inline constexpr int kLeaderLen = 4846;             // leader burst, samples
inline constexpr int kTrailerLen = 2048;            // trailer burst, samples
inline constexpr int kToneRamp = 64;                // raised-cosine ramp of the tone bursts
inline constexpr int kEnvOn = 4891;                 // sub-carrier envelope ramp-on start
inline constexpr int kIdleSlots = 8;                // idle slots at each end
inline constexpr int kModeSlots = 6;                // identification words at each end
inline constexpr int kFramingSlots = 4;             // framing sequence 0, +3, +3, 0
inline constexpr double kSubAmp = 3000.0;           // sub-carrier amplitude
inline constexpr int kMaxBody = 65535;              // largest file the format can carry
inline constexpr int kMaxName = 80;                 // longest name the format can carry
inline constexpr uint16_t kSoh = kStartOfHeader, kSod = kStartOfData, kFill = kEndOfFile;
inline constexpr std::array<int, 4> kFramingLevels = {0, 3, 3, 0};

static_assert(kFirstCentre + kSlotLen * (kIdleSlots + kModeSlots) == 6331);
static_assert(kSlotLen * kBlockSlots == 27900);

// Number of data symbols per block in a mode (306 - check symbols); 0 for a mode outside 0..3.
int data_per_block(int mode);

// Slots of a transmission with nb blocks and its length in samples (leader to final silence).
inline int64_t slot_count(int nb) {
    return 32 + int64_t(kBlockSlots) * nb;
}
inline int64_t transmission_length(int nb) {
    return 10934 + 27900 * int64_t(nb);
}
// Centre of slot i on sub-carrier 0 (add soff[k] for sub-carrier k).
inline int64_t slot_centre(int64_t i) {
    return kFirstCentre + int64_t(kSlotLen) * i;
}
// Position of the last framing sequence (centre of its first slot) on sub-carrier 0.
inline int64_t last_framing(int nb) {
    return 6331 + 27900 * int64_t(nb);
}

// Lays out the in-band format: block 0 starts with 256, N, length low, length high, the name,
// 257, then body bytes follow over as many blocks as needed; the rest of the last block is 258.
// A file that fits in block 0 is followed by filler blocks (all 258) up to min_blocks blocks.
// Returns the data symbols of every block (data_per_block(mode) each), or an empty vector with
// `err` set when the name, body or mode cannot be carried.
std::vector<std::vector<uint16_t>> build_data_blocks(const std::vector<uint8_t>& body,
                                                     const std::string& name, int mode,
                                                     int min_blocks, std::string& err);

// Outer code word of one block in sending order: the data symbols first, then the checks of the
// systematic code with the mode's number of check symbols.
std::array<uint32_t, kCodeLen> encode_block(const std::vector<uint16_t>& data, int mode);

// Levels (-4..4) of every slot and sub-carrier, slot-major (index slot*8 + k): idle slots,
// identification words, framing sequences and the channel words of the coded blocks.
std::vector<int8_t> slot_levels(const std::vector<std::array<uint32_t, kCodeLen>>& words, int mode);
// The same with identification words that announce the mode `announced`, whatever mode the code
// words were built in (level 0 on every sub-carrier when it is outside 0..3): transmissions a
// receiver must not trust blindly, for tests.
std::vector<int8_t> slot_levels_announcing(const std::vector<std::array<uint32_t, kCodeLen>>& words,
                                           int announced);

// Whether slot i of a transmission with nslot slots is an idle slot.
inline bool idle_slot(int64_t i, int64_t nslot) {
    return i < kIdleSlots || i >= nslot - kIdleSlots;
}

// Synthesises the transmission (no prefix): leader, the 8 sub-carriers carrying the step sizes
// steps[slot*8 + k] (levels plus pre-compensation), trailer and final silence. Returns
// transmission_length(nb) samples at full scale (not rounded). Uses `threads` worker threads.
// `percent_done`, when set, is told on the calling thread how far the synthesis is (0 .. 100,
// rising, 100 last).
std::vector<float> synthesize(const std::vector<float>& steps, int nb, int threads,
                              const std::function<void(int)>& percent_done = {});

// Result of the pre-compensation: the step sizes to send and the read-back error they give.
struct PrecompResult {
    std::vector<float> steps; // slot*8 + k
    std::vector<float> x;     // the transmission synthesised from them (no prefix)
    double rms_err = 0.0;     // over non-idle slots
    double max_err = 0.0;
    int passes = 0;
};

// Reads every slot centre of `x` (no prefix, leader at sample 0) with the receiver's own
// demodulation at the nominal frequencies; `read` gets slot*8 + k values in level units.
// Returns false when the demodulation fails. `subcarriers_done`, when set, is told on the calling
// thread how many sub-carriers have been read so far.
bool read_slot_levels(const std::vector<int16_t>& x, int nb, std::vector<float>& read, int threads,
                      const std::function<void(int)>& subcarriers_done = {});

// Told as long work goes: the stage and its percent done (-1 when not known), on the calling
// thread.
using Progress = std::function<void(const char* stage, int percent)>;

// Damped fixed-point iteration of the step sizes so that the receiver reads the sent levels at
// the slot centres; keeps the best of `passes` passes. `progress` is told "modulating" with its
// percent during the first synthesis and "pre-compensating" with its percent after it.
PrecompResult precompensate(const std::vector<int8_t>& levels, int nb, int passes, int threads,
                            const Progress& progress = {});

// Rounds x*gain to 16 bits; returns the number of samples that had to be clipped.
int64_t to_int16(const std::vector<float>& x, double gain, std::vector<int16_t>& out);

} // namespace tolvane::tx
