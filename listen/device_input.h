// Listening to an audio input device (through PortAudio: ALSA, and PulseAudio through ALSA):
// the device's audio, at 11025 Hz when it offers that rate and otherwise resampled as it comes,
// fed to a listening session by a thread that never waits for a decode. Samples the input lost
// (the device overran, or the reading fell behind) are said on the messages with the time and
// their count, and replaced by as much silence so that the stream keeps its timing.
#pragma once

#include <cstdint>
#include <string>

#include "driver/decoder.h"
#include "listen/session.h"
#include "output/output_dir.h"
#include "output/sink.h"

namespace tolvane {

// The device named `name` ("default": the system's default input; otherwise a device whose name
// is `name`, or the first whose name contains it). Failures end it with status 7 and the list of
// input devices.
DecodeOutcome listen_device(const std::string& name, const ListenOptions& opt, Sink& report,
                            Sink& messages, const OutputDir& dir);

// The wall-clock time "HH:MM:SS" (local time) of `seconds` since the epoch.
std::string wall_time(double seconds);

// The wall-clock time of sample n of a device's audio that began at `start` (seconds since the
// epoch).
struct WallClock {
    double start;
    std::string operator()(int64_t n) const {
        return wall_time(start + static_cast<double>(n) / 11025.0);
    }
};

} // namespace tolvane
