// Placeholder until the block stage lands.
#include "blocks/blocks.h"
#include "driver/status.h"

namespace tolvane {
int decode_blocks() { return kStatusUnknown; }
} // namespace tolvane
