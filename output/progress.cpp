/*
 * Keeps one terminal line up to date and erases it before other text is written. stage_, percent_
 * and shown_ record what is drawn, so an unchanged state costs no output.
 */
#include "output/progress.h"

#include <unistd.h>

namespace tolvane {

void ProgressLine::show(const char* stage, int percent) {
    if (percent < -1) percent = -1;
    if (percent > 100) percent = 100;
    if (shown_ && percent == percent_ && stage_ == stage) return;
    if (percent >= 0)
        std::fprintf(f_, "\r%s %3d%%\033[K", stage, percent);
    else
        std::fprintf(f_, "\r%s ...\033[K", stage);
    // The line has no newline, so a line-buffered stream would hold it back without this flush.
    std::fflush(f_);
    stage_ = stage;
    percent_ = percent;
    shown_ = true;
}

void ProgressLine::clear() {
    if (shown_) {
        std::fputs("\r\033[K", f_);
        std::fflush(f_);
    }
    shown_ = false;
}

void ProgressLine::write(const char* text, size_t n) {
    clear();
    std::fwrite(text, 1, n, f_);
}

void ProgressLine::flush() {
    std::fflush(f_);
}

bool progress_wanted(std::optional<bool> forced, int fd) {
    return forced.value_or(::isatty(fd) == 1);
}

} // namespace tolvane
