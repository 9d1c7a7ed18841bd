// Sample conversions shared by the file reader and the stream reader: how libsndfile's formats
// are read and brought to 16 bits.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

// Integer sample formats (read as left-justified 32-bit integers and rounded to 16 bits).
bool integer_subtype(int format);
// "WAV (Microsoft), Signed 16 bit PCM" and the like, from libsndfile's own names.
std::string format_name(int format);
// A value on the 16-bit scale rounded and clipped to 16 bits (a NaN gives 0).
int16_t round_clip(double v);
// A left-justified 32-bit sample rounded to its top 16 bits.
int16_t top16(int32_t v);

} // namespace tolvane
