// Audio files into recordings: whatever container and sample format the user has, one channel of
// 16-bit samples at 11025 Hz (or at the rate the caller asked to take the samples at).
//
// - A canonical 44-byte-header 16-bit mono PCM WAV is read as it always was: every byte of the
//   file, its header words included, whatever its length field says (a recording cut short or
//   edited keeps its samples). It is resampled only when its rate is not 11025 Hz and the caller
//   gave no rate of its own.
// - Any other file that libsndfile recognises (WAV of any layout, AIFF, FLAC, OGG, MP3, W64,
//   RF64, ...) is decoded. Integer samples (8 to 32 bits, mu-law, A-law, FLAC) are rounded to
//   16 bits (the top 16 bits, to nearest). Float samples (float or double files, lossy codecs)
//   are scaled so that full scale (1.0) becomes 32767, rounded to nearest (halves away from
//   zero) and clipped to -32768 .. 32767. Only the chosen channel is kept.
// - A file it does not recognise is read raw: 44 bytes skipped, 16-bit little-endian mono.
// - A rate other than 11025 Hz is resampled to 11025 Hz (libsoxr, very high quality), unless the
//   caller gave a rate: the samples are then taken at that rate as they are. A file rate outside
//   kMinFileRate .. kMaxFileRate is refused before anything is decoded.
// - A canonical WAV or raw file stays in the file (read as the stages ask); a decoded or resampled
//   one is held in memory, up to AudioReadOptions::max_frames frames of the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/recording.h"

namespace tolvane {

// File rates that are resampled: from the lowest common audio rate, whose band still holds every
// tone with the largest frequency offset, to well above any sound card's.
inline constexpr int kMinFileRate = 8000;
inline constexpr int kMaxFileRate = 384000;

// Frames of a decoded or resampled file held in memory by default: 128 Mi, which holds the
// longest transmission (about 43 minutes) at up to 48 kHz.
inline constexpr int64_t kDefaultMaxFrames = int64_t{1} << 27;

// True when `rate` is one a file may have to be resampled: kMinFileRate .. kMaxFileRate.
bool file_rate_accepted(int64_t rate);
// Why a file whose header says `rate` is refused, for a message after the file's name.
std::string refused_rate_detail(int64_t rate);

struct AudioReadOptions {
    // Sample period the recording is decoded with (1/11025 s unless a rate was given).
    double t_period = 0.0;
    // True when the caller gave the rate: no resampling, the samples are taken at t_period.
    bool rate_given = false;
    // Channel to keep, from 1; 0 means the first.
    int channel = 0;
    // Most frames of the file a decoded or resampled recording may have (it is held in memory);
    // a longer one ends with AudioError::kTooLong.
    int64_t max_frames = kDefaultMaxFrames;
};

enum class AudioKind {
    kCanonical, // canonical 16-bit mono PCM WAV, read byte for byte
    kDecoded,   // decoded by libsndfile
    kRaw,       // not recognised: raw samples after a 44-byte header
};

enum class AudioError {
    kNone,
    kNoChannel, // the channel asked for is not in the file
    kNoMemory,  // the samples cannot be held
    kRead,      // reading or decoding failed part-way (errno or libsndfile's reason in detail)
    kResample,  // the resampler failed
    kRate,      // the file's rate is outside kMinFileRate .. kMaxFileRate (and no rate was given)
    kTooLong,   // more frames than max_frames to decode or resample (their count in `frames`)
};

struct AudioReadResult {
    AudioError error = AudioError::kNone;
    AudioKind kind = AudioKind::kRaw;
    Recording rec;
    int channels = 1;      // channels in the file
    int channel = 1;       // the channel kept (from 1)
    int64_t file_rate = 0; // the file's own rate (0 when read raw)
    int64_t frames = 0;    // with kTooLong: the frames the file has (at least), at file_rate
    bool resampled = false;
    std::string format; // a short description of the file's format ("" when raw)
    std::string detail; // why it was read raw, or why it failed
    // The reads of the file behind `rec` (also when `rec` was resampled from it): where they
    // fell short, once the run is done.
    Recording::ReadWatch watch;
};

// True when `h` (at least 44 bytes) is a canonical header: RIFF/WAVE, a 16-byte fmt chunk of PCM,
// one channel, 16 bits, and the data chunk at byte 36. `rate` is set to its sample rate.
bool is_canonical_pcm16_mono(const unsigned char* h, size_t n, uint32_t& rate);

// Reads the regular file open as `fd` (its stat gave `size` bytes), from its first byte.
AudioReadResult read_audio_fd(int fd, int64_t size, const AudioReadOptions& opt);

// The same for a file's contents already in memory (standard input, a pipe).
AudioReadResult read_audio_bytes(std::vector<unsigned char> bytes, const AudioReadOptions& opt);

// libsoxr chooses SIMD code by the CPU it runs on (an AVX engine where there is AVX), unless the
// environment variable SOXR_USE_SIMD says otherwise; the engines differ in their last bits, which
// could change a resampled recording from one x86-64 machine to another. This sets
// SOXR_USE_SIMD=0, so that every machine runs the same plain double-precision engine (about 8 %
// slower; resampling is a small part of a run). It changes the process environment: a program
// calls it first thing, before it starts any thread.
void use_portable_resampling();

// Reads everything from `fd` until its writer closes it (for pipes, FIFOs, terminals), or until
// more than `max_bytes` came: then it stops reading and sets `too_long` (`out` stays empty).
// Returns false with `err` set to the errno of a failed read. Throws std::bad_alloc when it cannot
// be held. With `cancel` (may be null) the reading waits for data at most 20 ms at a time and
// stops, false with ECANCELED, once the flag reads true: a writer that never closes cannot hold it.
bool read_stream(int fd, int64_t max_bytes, std::vector<unsigned char>& out, int& err,
                 bool& too_long, const std::atomic<bool>* cancel = nullptr);

} // namespace tolvane
