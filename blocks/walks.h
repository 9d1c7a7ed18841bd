// The two walks over a block's symbol slots that follow the independent search: the
// neighbour-search walk and the interpolation walk. They are templates over the slot search so
// that the walk itself can be exercised with a scripted search.
#pragma once

#include <cstdint>

#include "design/design.h"
#include "report/status.h"

namespace tolvane {

// Neighbour-search walk over one sub-carrier's slot marks (kSlots entries). try_slot(m) searches
// slot m and returns true when it moved the slot onto a peak; the walk then marks the slot 2.
// Runs of unrefined slots are worked forward from the refined slot before them until a search
// fails, and backward from the refined slot after them down to the run's start. The walk makes
// exactly kSlots state steps (returning kStatusRefineStep3 from an impossible state); the steps
// that advance the slot index can never take it past the last slot, since the first step never
// advances.
template <class TrySlot> int neighbour_walk(uint8_t* mark, TrySlot&& try_slot) {
    enum : int { kStart, kUnmarked, kMarked, kBackward, kForward, kAfterFail, kDone };
    int j = 0;
    int r = 0;
    int state = kStart;
    constexpr int last = kSlots - 1;
    for (int step = 0; step < kSlots; ++step) {
        switch (state) {
        case kStart:
            if (mark[j] != 0) {
                state = kMarked;
            } else {
                r = j;
                state = kUnmarked;
            }
            break;
        case kUnmarked:
            ++j;
            if (mark[j] == 1) state = kBackward;
            break;
        case kMarked:
            ++j;
            if (mark[j] == 0) state = kForward;
            break;
        case kBackward:
            for (int m = j - 1; m >= r; --m) {
                if (!try_slot(m)) break;
                mark[m] = 2;
            }
            state = kMarked;
            break;
        case kForward:
            if (try_slot(j)) {
                mark[j] = 2;
                state = (j == last) ? kDone : kMarked;
            } else if (j == last) {
                state = kDone;
            } else {
                r = j;
                state = kAfterFail;
            }
            break;
        case kAfterFail:
            ++j;
            if (mark[j] != 0) {
                state = kBackward;
            } else {
                state = (j == last) ? kDone : kUnmarked;
            }
            break;
        case kDone:
            break;
        default:
            return kStatusRefineStep3;
        }
    }
    return 0;
}

// Interpolation walk over one sub-carrier's slots: every run of unrefined slots (mark 0) is
// filled evenly between the slot before it and the slot after it (or slot 0 / the last slot,
// refined or not), and marked 3. Returns 0, or kStatusRefineStep4 from an impossible state.
inline int interpolation_walk(double* pos, uint8_t* mark) {
    enum : int { kStart, kMarked, kUnmarked, kDone };
    constexpr int last = kSlots - 1;
    int j = 0;
    int a = 0;
    int state = kStart;
    auto fill = [&](int from, int to) {
        const double d = (pos[to] - pos[from]) / static_cast<double>(to - from);
        for (int x = from + 1; x < to; ++x) {
            pos[x] = pos[x - 1] + d;
            mark[x] = 3;
        }
    };
    for (int step = 0; step < kSlots; ++step) {
        switch (state) {
        case kStart:
            state = (mark[0] == 0) ? kUnmarked : kMarked;
            break;
        case kMarked:
            ++j;
            if (mark[j] == 0) {
                a = j - 1;
                state = kUnmarked;
            } else if (j == last) {
                state = kDone;
            }
            break;
        case kUnmarked:
            ++j;
            if (mark[j] != 0 || j == last) {
                fill(a, j);
                state = (j == last) ? kDone : kMarked;
            }
            break;
        case kDone:
            break;
        default:
            return kStatusRefineStep4;
        }
    }
    return 0;
}

} // namespace tolvane
