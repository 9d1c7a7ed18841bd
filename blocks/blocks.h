// Block decoding and file recovery.
#pragma once

namespace tolvane {

// The block loop, its report, the recovered file and the summary. Returns 0 when the run goes on
// to its end (status and nbad then hold the outcome), or the StatusCode that ends the run at once.
int decode_blocks();

} // namespace tolvane
