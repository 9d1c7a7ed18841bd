// Small command-line helpers shared by the transmitter and the channel simulator.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvane::cli {

// Writes "PROG: MSG" to standard error and returns `code` for the exit.
inline int fail(const char* prog, int code, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", prog, msg.c_str());
    return code;
}

// A whole decimal number, finite, nothing after it.
inline bool parse_double(const char* s, double& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtod(s, &end);
    return errno == 0 && end != s && *end == '\0' && std::isfinite(v);
}

// A whole decimal integer, nothing after it.
inline bool parse_int(const char* s, long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s, &end, 10);
    return errno == 0 && end != s && *end == '\0';
}

} // namespace tolvane::cli
