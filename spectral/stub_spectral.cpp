// Placeholder until the spectral subsystem lands; replaced by dfft3f.cpp and spectra.cpp.
#include "spectral/dfft3f.h"
#include "spectral/spectra.h"

namespace tolvane {
float snqt[kFftN / 4 + 1];
float snqtW[kFftNW / 4 + 1];
double init_dft3(unsigned N, float T, float*) { return 1.0 / static_cast<float>(N * T); }
void init_windows() {}
} // namespace tolvane
