// What a listening session tells an onlooker as it goes (a live page): the audio fed, each
// transmission heard, received, decoded or abandoned, the files written and the message lines.
// Every call comes from the thread that feeds or from the decoding worker, and must return at
// once: an observer copies what it needs and never waits on its own readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/decoder.h"

namespace tolvane {

class ListenObserver {
  public:
    virtual ~ListenObserver() = default;
    // n samples at 11025 Hz, the first of them sample `first` of the stream (the feeding thread).
    virtual void samples(int64_t first, const int16_t* x, size_t n) = 0;
    // A leader was heard at sample `at` (`time`: as the messages show it).
    virtual void leader(int64_t at, const std::string& time, float foffset) = 0;
    // Transmission `index` was received whole (samples first..last; `time`: when its leader was
    // heard) and waits for its decode.
    virtual void received(int index, int64_t first, int64_t last, const std::string& time) = 0;
    // Its decode's stage and percent done (-1: not known), from the decoding worker.
    virtual void progress(int index, const char* stage, int percent) = 0;
    // Its decode's block `block` was decoded, good or not (from the report's block lines).
    virtual void block(int index, int block, bool good) = 0;
    // Its decode ended with `o` (files named as in the output directory).
    virtual void decoded(int index, const DecodeOutcome& o) = 0;
    // Transmission `index`, whose leader was at `leader`, was given up: `why`.
    virtual void abandoned(int index, int64_t leader, const std::string& why) = 0;
    // A line of the run's messages (no newline).
    virtual void message(const std::string& line) = 0;
};

} // namespace tolvane
