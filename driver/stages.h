// Glue between the stages: what one stage's results give the next.
#pragma once

#include "acquisition/lead_trail.h"
#include "demod/demod.h"
#include "input/recording.h"

namespace tolvane {

// The demodulation's inputs from the acquisition and the sub-carrier plan of a pass.
DemodPlan demod_plan(const Recording& rec, const Acquisition& acq, const SubcarrierPlan& sp);

} // namespace tolvane
