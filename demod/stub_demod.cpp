// Placeholder until the demodulation stage lands.
#include "demod/demod.h"
#include "driver/status.h"

namespace tolvane {
int demodulate() { return kStatusUnknown; }
void release_scratch_files() {}
} // namespace tolvane
