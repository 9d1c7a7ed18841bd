/*
 * Loads a recording into memory and takes it through demodulation and framing search to a final
 * framing, repeating those two stages at most once.
 */
#include "tests/e2e/stages_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/stages.h"

namespace tvtest {

using namespace tolvane;

Recording load_recording(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A failed open skips fstat, so only a descriptor that was really opened gets closed below.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        if (fd >= 0) ::close(fd);
        return {};
    }
    Recording rec = Recording::from_fd(fd, static_cast<int64_t>(st.st_size), kDefaultTPeriod);
    ::close(fd);
    return rec;
}

// A failed ASSERT_EQ only returns from here, so callers should check HasFatalFailure() before
// using tracks or framing.
void demodulate_and_synchronise(const Recording& rec, Acquisition& acq, Reporter& rep,
                                Tracks& tracks, Framing& framing) {
    SubcarrierPlan plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
    ASSERT_EQ(demodulate(rec, demod_plan(rec, acq, plan), 0, tracks), 0);
    frame_search(tracks, acq.D, acq.nframe, plan.cpb, 0, rep, framing);
    if (needs_second_pass(framing)) {
        // The new scale stays in the caller's acq; plan was computed from the old one, so it must
        // be rebuilt before demodulating again.
        acq.leader.fscale = second_pass_scale(best_clock_slope(framing, acq.nframe));
        plan = plan_subcarriers(acq.leader.fscale, acq.leader.foffset);
        ASSERT_EQ(demodulate(rec, demod_plan(rec, acq, plan), 0, tracks), 0);
        frame_search(tracks, acq.D, acq.nframe, plan.cpb, 0, rep, framing);
    }
    // Uses the tracks and plan of whichever pass ran last.
    fix_framing(tracks, acq.nframe, plan.cpb, 0, rep, framing);
}

} // namespace tvtest
