/*
 * Sorts libsndfile formats into integer and other, names them, and narrows wider samples to 16
 * bits, saturating at the limits.
 */
#include "input/sample_format.h"

#include <sndfile.h>

#include <cmath>

namespace tolvane {

bool integer_subtype(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

std::string format_name(int format) {
    SF_FORMAT_INFO major{}, sub{};
    major.format = format & SF_FORMAT_TYPEMASK;
    sub.format = format & SF_FORMAT_SUBMASK;
    std::string s;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name)
        s = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name)
        s += std::string(s.empty() ? "" : ", ") + sub.name;
    return s;
}

int16_t round_clip(double v) {
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // The limits are tested before the cast, because converting an out-of-range double to int16_t
    // is undefined.
    if (r < -32768.0) return -32768;
    if (r > 32767.0) return 32767;
    return static_cast<int16_t>(r);
}

int16_t top16(int32_t v) {
    // Adding half a step rounds to nearest: 0x00018000 gives 2. The sum needs 64 bits, and
    // 0x7FFFFFFF comes to 32768, hence the clip.
    const int64_t r = (static_cast<int64_t>(v) + 0x8000) >> 16;
    return static_cast<int16_t>(r > 32767 ? 32767 : r);
}

} // namespace tolvane
