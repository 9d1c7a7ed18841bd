// One updating progress line on standard error, shared by the receiver and the transmitter.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "output/sink.h"

namespace tolvane {

// Draws "STAGE  NN%" (or "STAGE ..." when the percent is not known) in place: a carriage return,
// the text and an erase to the end of the line. It is redrawn only when the stage or the percent
// changes. Text written through it as a Sink (the messages) clears the line first, so that every
// message starts at the margin; clear() leaves the cursor at the start of an empty line.
class ProgressLine : public Sink {
  public:
    explicit ProgressLine(std::FILE* f) : f_(f) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void show(const char* stage, int percent);
    void clear();
    void write(const char* text, size_t n) override;
    void flush() override;

  private:
    std::FILE* f_;
    std::string stage_; // what is on the line (when shown_)
    int percent_ = -1;
    bool shown_ = false;
};

// Whether to draw progress: as --progress / --no-progress forced it, else when `fd` is a
// terminal.
bool progress_wanted(std::optional<bool> forced, int fd);

} // namespace tolvane
