// Constants of the transmission's design, shared by every stage of the receiver and by our
// transmitter. Nothing here changes at run time.
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

inline constexpr int kNumSub = 8;    // sub-carriers
inline constexpr int kNumTones = 12; // leader/trailer tones
inline constexpr int hdr_lenb = 44;  // recording header bytes, skipped
inline constexpr int sstepW = 750;   // leader/trailer scan step in samples
inline constexpr double kDefaultTPeriod = 0.00009070294784580499; // 1/11025 s
inline constexpr const char* kProgramName = "Tolvane-demod-decode";
inline constexpr const char* kVersion = "2003Jun02";
inline constexpr const char* kDefaultOutName = "Tolvane-decode-default.out";

// Nominal sub-carrier frequencies in Hz, 230 Hz apart.
inline constexpr std::array<double, kNumSub> pm_nom_ctr = {575.0,  805.0,  1035.0, 1265.0,
                                                           1495.0, 1725.0, 1955.0, 2185.0};
// Time stagger of the framing sequences of sub-carrier k behind sub-carrier 0, track samples.
inline constexpr std::array<int32_t, kNumSub> soff = {0, 11, 22, 34, 45, 56, 67, 79};

inline constexpr int kSlots = 310;   // symbol slots between two framing sequences
inline constexpr int kCodeLen = 306; // outer code word length, channel symbols per block

// The in-band file format: symbols above the byte values mark the header, the data and the end.
inline constexpr uint16_t kStartOfHeader = 256;
inline constexpr uint16_t kStartOfData = 257;
inline constexpr uint16_t kEndOfFile = 258; // also the filler of the blocks after the file
inline constexpr int kMaxNameLen = 80;      // bytes of the file name sent in-band

static_assert(pm_nom_ctr[7] - pm_nom_ctr[0] == 7 * 230.0);

} // namespace tolvane
