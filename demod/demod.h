// Sub-carrier demodulation: mixing, decimation, interpolation, phase and amplitude tracks.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvane {

// The demodulation stage: fills dif7n, dmamp and ntrack for all 8 sub-carriers from the open
// recording and the acquisition results. Returns 0 or the StatusCode that ends the run.
int demodulate();

// Closes and removes the scratch files of the run, if any (called by the clean-up).
void release_scratch_files();

// The receiver's own demodulation of one sub-carrier of an in-memory recording, used by the
// transmitter's pre-compensation and by tests. x[0..n-1] are the samples (sample index 0 first),
// L the leader's sample index, fc the sub-carrier frequency in Hz, T the sample period, r the
// drift rate in Hz/s. Writes the unwrapped phase and the amplitude of every sample from L + 2048
// to the end (ntrack values each). Returns 0, or a StatusCode on failure.
int demod_subcarrier_mem(const int16_t* x, int64_t n, int32_t L, double fc, double T, double r,
                         std::vector<float>& phase, std::vector<float>& amp);

// Derives the tracks from ntrack phase and amplitude values: dif[0..ntrack-118] and
// amp_track[0..ntrack-112] (entry i belongs to input sample L + 2149 + i).
void derive_tracks(const float* phi, const float* A, int64_t ntrack, float* dif,
                   float* amp_track);

} // namespace tolvane
