// Placeholder until the synchronisation stage lands.
#include "driver/status.h"
#include "sync/sync.h"

namespace tolvane {
int synchronise() { return kStatusUnknown; }
} // namespace tolvane
