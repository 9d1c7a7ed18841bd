/*
 * Parses option text into number pairs, trying a fading profile's name before the pair form.
 */
#include "channel/options.h"

#include <cstring>
#include <string>

#include "transmit/cli.h"

namespace tolvane::ch {

bool parse_pair(const char* s, double& a, double& b) {
    const char* colon = std::strchr(s, ':');
    if (colon == nullptr) return false;
    // The copy ends the first number at the colon; "1:2:3" leaves "2:3" for the second parse.
    const std::string first(s, colon);
    return cli::parse_double(first.c_str(), a) && cli::parse_double(colon + 1, b);
}

bool parse_fading(const char* s, FadingProfile& f) {
    if (const auto named = named_fading(s)) {
        f = *named;
        return true;
    }
    return parse_pair(s, f.delay_ms, f.spread_hz);
}

} // namespace tolvane::ch
