/*
 * Gathers the demodulator's inputs by plain copying, with the leader's sample index as the origin
 * L.
 */
#include "driver/stages.h"

namespace tolvane {

DemodPlan demod_plan(const Recording& rec, const Acquisition& acq, const SubcarrierPlan& sp) {
    DemodPlan p;
    p.L = acq.leader.samp_idx;
    p.fc = sp.fc;
    p.t_period = rec.t_period();
    p.drift_rate = acq.drift_rate;
    p.ph_acc = acq.ph_acc;
    return p;
}

} // namespace tolvane
