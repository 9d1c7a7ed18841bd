// Frame synchronisation: framing-sequence search, clock estimate, second pass, clock-line fit.
#pragma once

#include <cstdint>

namespace tolvane {

extern const float pm8_frame[271]; // framing-sequence template in track units

// Sliding Pearson correlation of r[0..n-1] against x[l..l+n-1], l = 0..m-1. Writes the best lag,
// the window mean and deviation there, and returns the correlation at the best lag.
float xcor4c(const float* r, const float* x, uint32_t n, uint32_t m, int* lag, float* mean,
             float* dev);

// The synchronisation stage: framing search, clock line, optional second demodulator pass, and
// the final framing positions and levelled tracks. Returns 0 or the StatusCode that ends the run.
int synchronise();

} // namespace tolvane
