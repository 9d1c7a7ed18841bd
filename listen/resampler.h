// Rate conversion to 11025 Hz of audio that arrives in pieces (libsoxr, very high quality, in
// streaming mode), rounded to 16 bits as the recordings are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

class StreamResampler {
  public:
    // From `rate` Hz; ok() is false (and error() says why) when it cannot be made.
    explicit StreamResampler(double rate);
    ~StreamResampler();
    StreamResampler(const StreamResampler&) = delete;
    StreamResampler& operator=(const StreamResampler&) = delete;

    bool ok() const { return s_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    // Appends the samples that n more input samples (16-bit scale) give; x == nullptr ends the
    // input and appends what the resampler still holds. False when it failed.
    bool process(const float* x, size_t n, std::vector<int16_t>& out);

  private:
    void* s_ = nullptr; // the soxr_t
    double ratio_ = 1.0;
    std::vector<float> y_;
    std::string error_;
};

} // namespace tolvane
