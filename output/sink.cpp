/*
 * Formats text and passes it to two sinks. Report text goes out without a flush, while each
 * message function flushes the report before it writes and the messages after.
 */
#include "output/sink.h"

#include <cstdarg>
#include <cstring>
#include <vector>

namespace tolvane {

namespace {

// Formats into a string; the common short line needs no allocation beyond the result.
std::string vformat(const char* fmt, va_list ap) {
    char buf[512];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        va_end(again);
        return {};
    }
    // n leaves out the terminator: 511 characters still fit in buf, while 512 take the second pass
    // with 513 bytes.
    if (static_cast<size_t>(n) < sizeof buf) {
        va_end(again);
        return std::string(buf, static_cast<size_t>(n));
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    return std::string(big.data(), static_cast<size_t>(n));
}

} // namespace

void Reporter::print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = vformat(fmt, ap);
    va_end(ap);
    report_.write(s.data(), s.size());
}

void Reporter::put(const char* s) {
    report_.write(s, std::strlen(s));
}

void Reporter::message(const char* text) {
    report_.flush();
    messages_.write(text, std::strlen(text));
    messages_.write("\n", 1);
    messages_.flush();
}

void Reporter::put_messages(const std::string& lines) {
    report_.flush();
    messages_.write(lines.data(), lines.size());
    messages_.flush();
}

// Unlike message, this adds no newline; the format must carry it.
void Reporter::message_f(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string s = vformat(fmt, ap);
    va_end(ap);
    report_.flush();
    messages_.write(s.data(), s.size());
    messages_.flush();
}

} // namespace tolvane
