// Placeholder until the coding subsystem lands.
#include "coding/decode2.h"
#include "coding/mode.h"

namespace tolvane {
void init_code2() {}
void determine_ec_mode() {}
} // namespace tolvane
