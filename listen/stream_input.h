// Audio read as a stream: chunks of samples as they arrive from a pipe, a FIFO, standard input
// or a file, in the same forms the recordings are read in (see input/audio_file.h): a canonical
// 16-bit mono WAV header followed by its samples, any stream libsndfile can read without
// seeking (WAV, AU, ...), or raw 16-bit little-endian mono samples after 44 bytes. The chosen
// channel is kept, rounded to 16 bits and, at another rate than 11025 Hz, resampled as it comes
// (libsoxr, very high quality) unless the caller gave the rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/audio_file.h"
#include "listen/resampler.h"

namespace tolvane {

class StreamInput {
  public:
    // Reads the stream's header from `fd` (not closed here). `stop`, when it reads true, ends
    // every wait for data. On failure error() is not kNone and detail() says why.
    StreamInput(int fd, const AudioReadOptions& opt, const std::atomic<bool>* stop);
    ~StreamInput();
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    // The next samples (at 11025 Hz, or at the given rate), replacing `out`; false at the end of
    // the stream, on a read error (error() then says so) or when `stop` was raised.
    bool read(std::vector<int16_t>& out);

    AudioError error() const { return error_; }
    const std::string& detail() const { return detail_; }
    AudioKind kind() const { return kind_; }
    int64_t file_rate() const { return file_rate_; }
    bool resampled() const { return resampler_ != nullptr; }
    int channels() const { return channels_; }
    int channel() const { return channel_; }
    const std::string& format() const { return format_; }

    // Bytes from the stream: those kept while its header was examined first, then the
    // descriptor. Public for the libsndfile callbacks.
    struct Source;

  private:
    void emit(const float* x, size_t n, std::vector<int16_t>& out);

    std::unique_ptr<Source> src_;
    struct Sndfile;
    std::unique_ptr<Sndfile> sf_;
    std::unique_ptr<StreamResampler> resampler_;
    AudioError error_ = AudioError::kNone;
    std::string detail_;
    AudioKind kind_ = AudioKind::kRaw;
    int64_t file_rate_ = 0;
    int channels_ = 1;
    int channel_ = 1;
    std::string format_;
    bool as_int_ = true;
    bool ended_ = false;
    unsigned char carry_ = 0; // an odd byte of a raw stream, waiting for its pair
    bool has_carry_ = false;
};

} // namespace tolvane
