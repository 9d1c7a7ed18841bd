// The Tolvane library: decode recordings of transmissions and make transmissions.
//
//   tolvane::decode_file / tolvane::decode_samples (driver/decoder.h): a recording (a file or
//     samples in memory) decoded into an output directory, the report and messages to sinks or
//     captured, the outcome as a value;
//   tolvane::outcome_json (driver/summary_json.h): the outcome as the --json summary;
//   tolvane::tx::make_transmission (transmit/transmission.h): the samples of a file's
//     transmission, as the transmitter program writes them;
//   tolvane::use_portable_resampling (input/audio_file.h): call it first thing in a program that
//     decodes files at other rates, so that resampled recordings are the same on every machine.
//
// Build with `pkg-config --cflags --libs tolvane`, or find_package(Tolvane) and link
// Tolvane::tolvane (shared) or Tolvane::tolvane_static.
#pragma once

#include "driver/decoder.h"
#include "driver/summary_json.h"
#include "input/audio_file.h"
#include "output/output_dir.h"
#include "output/sink.h"
#include "transmit/transmission.h"
