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
//   caller gave a rate: the samples are then taken at that rate as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/recording.h"

namespace tolvane {

struct AudioReadOptions {
    // Sample period the recording is decoded with (1/11025 s unless a rate was given).
    double t_period = 0.0;
    // True when the caller gave the rate: no resampling, the samples are taken at t_period.
    bool rate_given = false;
    // Channel to keep, from 1; 0 means the first.
    int channel = 0;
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
};

struct AudioReadResult {
    AudioError error = AudioError::kNone;
    AudioKind kind = AudioKind::kRaw;
    Recording rec;
    int channels = 1;  // channels in the file
    int channel = 1;   // the channel kept (from 1)
    int file_rate = 0; // the file's own rate (0 when read raw)
    bool resampled = false;
    std::string format; // a short description of the file's format ("" when raw)
    std::string detail; // why it was read raw, or why it failed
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

// Reads everything from `fd` until its writer closes it (for pipes, FIFOs, terminals). Returns
// false with `err` set to the errno of a failed read. Throws std::bad_alloc when it cannot be held.
// With `cancel` (may be null) the reading waits for data at most 20 ms at a time and stops, false
// with ECANCELED, once the flag reads true: a writer that never closes cannot hold it.
bool read_stream(int fd, std::vector<unsigned char>& out, int& err,
                 const std::atomic<bool>* cancel = nullptr);

} // namespace tolvane
