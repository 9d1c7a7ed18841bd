/*
 * Decodes the sections of a recording one after another, in list order, and folds their outcomes
 * into a single result. Sections with a trailer go to the runner directly. A final leader without
 * one may be tried up to the end of the recording, and other leaders without a trailer become
 * failed entries. The outcomes gather in one list, which moves into the returned outcome, while
 * the fields around it come from the entry that best tells how the whole scan went.
 */
#include "driver/scan.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "report/status.h"

namespace tolvane {

// Sorts each outcome into exactly one group, testing file_written first, so an outcome without a
// file counts as failed whatever its intact flag says. The failed part is left out at zero: one
// intact and one damaged give "2 transmissions: 1 intact, 1 damaged".
std::string scan_summary(const std::vector<DecodeOutcome>& ts) {
    int intact = 0, damaged = 0, failed = 0;
    for (const DecodeOutcome& o : ts) {
        if (o.file_written && o.intact)
            ++intact;
        else if (o.file_written)
            ++damaged;
        else
            ++failed;
    }
    const size_t n = ts.size();
    std::string s = std::to_string(n) + (n == 1 ? " transmission: " : " transmissions: ");
    s += std::to_string(intact) + " intact";
    s += ", " + std::to_string(damaged) + " damaged";
    if (failed > 0) s += ", " + std::to_string(failed) + " failed";
    return s;
}

// Expects at least one section, because the result starts as a copy of one of the outcomes.
DecodeOutcome decode_scan(const Recording& rec, const std::vector<Section>& sections, Reporter& rep,
                          SectionRunner& run_one) {
    std::vector<DecodeOutcome> ts;
    const double T = rec.t_period();
    size_t paired = 0;
    for (const Section& s : sections)
        if (s.trailer >= 0) ++paired;
    // The last leader, with no trailer after it before the recording ends: a recording that
    // stopped early, whose blocks may still be decoded from the leader.
    const bool tail = !sections.empty() && sections.back().trailer < 0 && run_one.decodes_to_end();
    // Skipped leaders take no number in the headings but do count in the summary: a pair, a lone
    // leader and a pair are headed 1 of 2 and 2 of 2, yet summed up as 3 transmissions.
    const size_t total = paired + (tail ? 1 : 0);
    size_t k = 0;
    for (const Section& s : sections) {
        if (s.trailer < 0 && tail && &s == &sections.back()) {
            const int64_t n =
                std::min<int64_t>(rec.nsamp() - s.first,
                                  kMaxPairDistance + kSectionMarginBefore + kSectionMarginAfter);
            // The heading is handed to the runner instead of printed here, since the attempt may
            // still yield no outcome. For the same reason it shows k + 1 and k advances only on
            // success.
            char heading[160];
            std::snprintf(heading, sizeof heading,
                          "\nTransmission %zu of %zu: samples %lld to %lld (%.1f s to %.1f s)\n",
                          k + 1, total, static_cast<long long>(s.first),
                          static_cast<long long>(s.first + n - 1), static_cast<double>(s.first) * T,
                          static_cast<double>(s.first + n) * T);
            std::optional<DecodeOutcome> o;
            // No outcome, or no memory for one, falls through to the branch below, which records
            // the leader as failed.
            try {
                o = run_one.run_to_end(rec.section(s.first, n), heading);
            } catch (const std::bad_alloc&) {
                o.reset();
            }
            if (o) {
                ++k;
                o->first_sample = s.first;
                o->last_sample = s.first + n - 1;
                ts.push_back(std::move(*o));
                if (ts.back().cancelled) {
                    // The copy must be taken before ts is moved into it. A cancelled scan returns
                    // here without a summary line, its last entry being the cancelled run.
                    DecodeOutcome c = ts.back();
                    c.transmissions = std::move(ts);
                    return c;
                }
                continue;
            }
        }
        if (s.trailer < 0) {
            // The transmission began but its end is not in the recording: it counts as failed.
            rep.flush_report();
            rep.message_f("a leader at %.1f s has no trailer after it: that transmission is "
                          "skipped\n",
                          static_cast<double>(s.leader) * T);
            DecodeOutcome o;
            o.status = kStatusNoTrailer;
            o.exit_value = exit_value(kStatusNoTrailer, 0);
            o.first_sample = s.leader;
            o.final_line = "no trailer after the leader at sample " + std::to_string(s.leader);
            ts.push_back(std::move(o));
            continue;
        }
        ++k;
        // The last sample is inclusive but the end time is not: first 11025 and count 22050 at
        // 11025 Hz print samples 11025 to 33074, 1.0 s to 3.0 s.
        rep.print("\nTransmission %zu of %zu: samples %lld to %lld (%.1f s to %.1f s)\n", k, total,
                  static_cast<long long>(s.first), static_cast<long long>(s.first + s.count - 1),
                  static_cast<double>(s.first) * T, static_cast<double>(s.first + s.count) * T);
        DecodeOutcome o;
        // Running out of memory fails this transmission alone; the loop goes on to the next.
        try {
            o = run_one.run(rec.section(s.first, s.count));
        } catch (const std::bad_alloc&) {
            rep.flush_report();
            rep.message(erexmsg[kStatusNoMemory]);
            o.status = kStatusNoMemory;
            o.exit_value = exit_value(kStatusNoMemory, 0);
        }
        o.first_sample = s.first;
        o.last_sample = s.first + s.count - 1;
        // Read before o is moved into the list.
        const bool cancelled = o.cancelled;
        ts.push_back(std::move(o));
        if (cancelled) {
            DecodeOutcome c = ts.back();
            c.transmissions = std::move(ts);
            return c;
        }
    }

    // Finds the first outcome that is not intact; fail stays at ts.size() when there is none.
    size_t fail = ts.size();
    for (size_t i = 0; i < ts.size() && fail == ts.size(); ++i)
        if (!(ts[i].file_written && ts[i].intact)) fail = i;
    DecodeOutcome top = ts[fail == ts.size() ? 0 : fail];
    top.report.clear();
    top.messages.clear();
    if (fail == ts.size()) {
        top.exit_value = 0;
    } else if (top.exit_value == 0) {
        // Not intact although the run itself ended well (e.g. bytes missing): never 0.
        top.exit_value = exit_value(kStatusUnknown, 0);
    }
    top.final_line = scan_summary(ts);
    rep.flush_report();
    rep.message(top.final_line.c_str());
    top.transmissions = std::move(ts);
    return top;
}

} // namespace tolvane
