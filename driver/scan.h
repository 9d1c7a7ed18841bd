// Decoding every transmission of a recording: each section the scan found is decoded as if it
// were the whole recording, then one summary line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acquisition/scan.h"
#include "driver/decoder.h"
#include "input/recording.h"
#include "output/sink.h"

namespace tolvane {

// The single-transmission run over a section, as a recording of its own (which the run owns).
class SectionRunner {
  public:
    virtual ~SectionRunner() = default;
    virtual DecodeOutcome run(Recording section) = 0;
    // The same for the section from the last leader, which has no trailer after it, to the end
    // of the recording: the outcome when the blocks it holds could be decoded (the heading line,
    // then its report and messages written), none otherwise (nothing written, no file left).
    virtual std::optional<DecodeOutcome> run_to_end(Recording, const std::string& /*heading*/) {
        return std::nullopt;
    }
    // Whether run_to_end may give an outcome at all (not with the decoding aids off).
    virtual bool decodes_to_end() const { return false; }
};

// Decodes each paired section of `rec` with `run_one`, in order: a heading line in the report
// before each, a message for each leader without a trailer (the last one, when the recording
// ends after it, is first given to run_one.run_to_end), and the summary line ("3 transmissions:
// 2 intact, 1 damaged") as the last message. The outcome is that of the first transmission not
// recovered intact (or of the first one, when all were), with every transmission's outcome in
// `transmissions`, the exit value 0 only when all were intact, and the summary as its final line.
DecodeOutcome decode_scan(const Recording& rec, const std::vector<Section>& sections, Reporter& rep,
                          SectionRunner& run_one);

// The summary line for the outcomes of a scan.
std::string scan_summary(const std::vector<DecodeOutcome>& transmissions);

} // namespace tolvane
