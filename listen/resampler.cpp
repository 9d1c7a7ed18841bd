/*
 * Runs mono float audio through a soxr stream that keeps its state between calls, appending each
 * output sample rounded and clipped to 16 bits until a null input flushes the rest.
 */
#include "listen/resampler.h"

#include <soxr.h>

#include <cmath>

#include "input/sample_format.h"

namespace tolvane {

StreamResampler::StreamResampler(double rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_error_t e = nullptr;
    soxr_t s = soxr_create(rate, 11025.0, 1, &e, &io, &q, &rt);
    if (e || !s) {
        error_ = e ? e : "cannot create the resampler";
        if (s) soxr_delete(s);
        return;
    }
    s_ = s;
    ratio_ = 11025.0 / rate;
}

StreamResampler::~StreamResampler() {
    if (s_) soxr_delete(static_cast<soxr_t>(s_));
}

bool StreamResampler::process(const float* x, size_t n, std::vector<int16_t>& out) {
    if (!ok()) return false;
    size_t done = 0;
    for (;;) {
        // Room for the expected output plus 256 spare: 4410 samples left at 44100 Hz give 1102 +
        // 256 = 1358. A low guess only costs another turn of the loop.
        const size_t olen = static_cast<size_t>(static_cast<double>(n - done) * ratio_) + 256;
        y_.resize(olen);
        size_t idone = 0, odone = 0;
        const soxr_error_t e = soxr_process(static_cast<soxr_t>(s_), x ? x + done : nullptr,
                                            x ? n - done : 0, &idone, y_.data(), olen, &odone);
        if (e) {
            error_ = e;
            return false;
        }
        for (size_t i = 0; i < odone; ++i) out.push_back(round_clip(y_[i]));
        done += idone;
        // With input, stop once all of it is consumed; when flushing, stop at the first call that
        // yields nothing.
        if (x ? done >= n : odone == 0) return true;
    }
}

} // namespace tolvane
