/*
 * Turns a final status code into the process exit value and its printed message.
 */
#include "report/status.h"

namespace tolvane {

int exit_value(int code, int bad) {
    constexpr int kMaxBadExit = 222;
    if (code != 0) return -code;
    return bad > kMaxBadExit ? kMaxBadExit : bad;
}

void report_message(Reporter& rep, int code) {
    // Keeps the erexmsg index in bounds.
    if (code < 0 || code >= kNumStatus) code = kStatusUnknown;
    rep.message(erexmsg[code]);
}

} // namespace tolvane
