// The receiver's way to the picture (--plot): the drawing lives in a module of its own, loaded
// only when a picture is asked for.
#pragma once

#include <string>

#include "driver/decoder.h"

namespace tolvane {

// Loads the module (tolvane-plot.so next to the program, else in ../lib/tolvane from it) and draws
// the run into `path` with it. Returns false with `err` set (one line, no newline) when the module
// cannot be loaded or the picture cannot be drawn or written.
bool write_plot_with_module(const DecodeOutcome& o, const std::string& path, std::string& err);

// The same into the file at `path` in the format the name `shown` asks for (see write_plot).
bool write_plot_with_module(const DecodeOutcome& o, const std::string& path,
                            const std::string& shown, std::string& err);

} // namespace tolvane
