// A one-page picture of a run (--plot): the spectrogram with what the receiver found in it, the
// level distribution of every sub-carrier, and the blocks' decoding, drawn from the run's trace.
#pragma once

#include <string>

#include "driver/decoder.h"

namespace tolvane {

enum class PlotFormat { kPng, kSvg, kPdf, kUnknown };

// The format the file name's extension asks for (.png, .svg, .pdf; any case).
PlotFormat plot_format(const std::string& path);

// Draws the run into `path`. Returns false with `err` set (one line, no newline) when the
// picture cannot be drawn or written; the file is then not left half-written.
bool write_plot(const DecodeOutcome& o, const std::string& path, std::string& err);

// The same into the file at `path` (a temporary, or a descriptor's /proc link) in the format the
// name `shown` asks for; the messages name `shown`.
bool write_plot(const DecodeOutcome& o, const std::string& path, const std::string& shown,
                std::string& err);

} // namespace tolvane
