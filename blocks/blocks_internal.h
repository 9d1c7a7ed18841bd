// Steps of the block stage (slot placement, symbol decisions, erasures, file names), for their own
// tests.
#pragma once

#include "blocks/blocks.h"

namespace tolvane {

// Hill climb of the correlation of am_ref with the track from `track` on: track points at the
// start sample; samples track[-18 .. 199] are read (n = 18). Returns 1 with the peak's signed
// offset and correlation in off/val, or 0 (outs untouched) when no strict peak lies within n steps.
int find_local_max_amp(const float* track, int n, int* off, float* val);

// Climb on a track at rounded position i; reads stay within the track's storage (0 outside).
int find_local_max_amp_at(const Track& amp, int64_t i, int* off, float* val);

// Linear placement of the 310 slots between framing positions p0 and p1; marks reset to 0.
void place_slots(int32_t p0, int32_t p1, double* pos, uint8_t* mark);
// Independent search: every slot whose climb peaks above 0.6 moves onto the peak, mark 1.
void refine_slots_independent(const Track& amp, double* pos, uint8_t* mark);
// Neighbour-search walk over the unrefined runs (peak above 0.5, mark 2). Returns 0 or the
// walk's status.
int refine_slots_neighbours(const Track& amp, double* pos, uint8_t* mark);

void slot_amplitude_ratios(const SlotGrid& grid, const std::array<Track, kNumSub>& dmamp,
                           SlotRatios& out);

// Decides channel symbol j (0..305) from its received vector cv[8] into cw[305 - j] and the
// tallies; the last iidx_mn1 symbols are check symbols.
void decide_symbol(const float* cv, int j, int32_t iidx_mn1, BlockTally& t, uint32_t* cw);
// Sorts entries by distance, largest first (Shell sort with sort_gaps).
void sort_erasures(ErasureEntry* e, int n);
// Builds the outer decoder's erasure list from the four lists; returns its length.
int assemble_erasures(BlockTally& t, int32_t kk1, int32_t mode, uint32_t* list);

// ---------------------------------------------------------------------------------------------
// Recovered file
// ---------------------------------------------------------------------------------------------
// Identity of the open file f (invalid when it cannot be examined).
FileId file_id_of(std::FILE* f);

// Writes data[0..len) to the block file base + "%03u" of b in `dir`, as a new file (`replace`: an
// existing regular file of the name may be replaced).
// Returns 0, -1 when the file cannot be opened (also a link, the recording or, without `replace`,
// any existing file in the way), -2 when the bytes were not all written or the close failed (the
// file is there), -3 when they could not be written before the file was given its name (nothing
// is there). With `run_tmp` (the fstat of the run's temporary) and without `replace`, the new file
// is marked as that run's and named only once written, so that a later run removes it should this
// one be killed.
int write_code_block(const OutputDir& dir, const uint8_t* data, size_t len, const std::string& base,
                     unsigned b, const FileId& avoid, bool replace,
                     const struct stat* run_tmp = nullptr);

// Name written into the output directory for a received name: separators, control characters,
// bytes that are not UTF-8 and a leading "." become "_", an empty name becomes the default name.
std::string safe_file_name(const std::string& received);

} // namespace tolvane
