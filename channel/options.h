// Parsing of the channel simulator's option values.
#pragma once

#include "channel/channel.h"

namespace tolvane::ch {

// "A:B": two decimal numbers joined by one colon, nothing else.
bool parse_pair(const char* s, double& a, double& b);

// A named profile (good, moderate, poor) or DELAY_MS:SPREAD_HZ (no range check).
bool parse_fading(const char* s, FadingProfile& f);

} // namespace tolvane::ch
