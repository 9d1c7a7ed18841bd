// The bytes of a canonical WAV file: a 44-byte header, 16-bit PCM, mono.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane {

// Header and samples of `samples` at `rate` Hz into `out`. False (out empty) when the samples are
// too many for a WAV file's 32-bit sizes.
bool canonical_wav_bytes(const std::vector<int16_t>& samples, uint32_t rate,
                         std::vector<unsigned char>& out);

} // namespace tolvane
