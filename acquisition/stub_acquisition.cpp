// Placeholder until the acquisition stage lands.
#include "acquisition/lead_trail.h"
#include "driver/status.h"

namespace tolvane {
int acquire_leader_trailer() { return kStatusUnknown; }
void set_fc_cpb(float) {}
} // namespace tolvane
