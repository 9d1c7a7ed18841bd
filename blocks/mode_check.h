// Checking the voted error-correction mode against block 0: the codes are nested (a codeword of a
// stronger mode is a codeword of every weaker one), so the strongest mode under which block 0
// decodes into a well-formed header and body is near-certain evidence of the mode transmitted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/ec_mode.h"
#include "demod/demod.h"
#include "design/design.h"

namespace tolvane {

// The outcome of the check: the mode to decode with and what block 0 said.
struct ModeCheck {
    ModeDecision used;        // the decision the blocks are decoded with (weights: the vote's)
    int32_t voted = 0;        // the mode of the vote
    int32_t block0_mode = -1; // strongest mode under which block 0 decodes, -1 if none
    bool changed = false;     // used.mode != voted
};

// Whether data symbols d[0..n) are a block 0 the file checks accept: a well-formed header (256, a
// name length 1..80, two length bytes, that many name bytes, 257), then bytes up to the file's
// length or the block's end, whichever comes first.
bool well_formed_block0(const uint16_t* d, int n);

// Decodes block 0 from its received vectors (kCodeLen of them) under each mode from 3 down and
// returns the strongest mode under which the outer decoder accepts it and it is well formed, or
// -1.
int32_t block0_mode(const std::array<float, kNumSub>* vecs);

// Samples block 0 once from the tracks and framing positions and checks the vote against it:
// the used decision is the vote's when block 0 decodes in the voted mode or in none.
ModeCheck check_mode_against_block0(const Tracks& tracks,
                                    const std::array<std::vector<int32_t>, kNumSub>& frame_pos,
                                    int32_t nblock, const ModeDecision& vote);

// Whether the vote is weak and unclear: its mode's weight is below what a readable set of
// identification words gives, and another mode has at least half of it (a weak vote for one mode
// far above the others, as noise leaves it, is clear).
bool unclear_vote(const ModeDecision& vote);

// The one-line message for a changed decision, e.g.
// "mode weights 0.17 0.96 0 0 are weak; block 0 decodes in mode 2: using mode 2".
std::string mode_change_message(const ModeCheck& c);

} // namespace tolvane
