// The scan's burst detection and pairing, worked step by step on a stream.
#include "listen/listener.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "acquisition/lead_trail.h"

namespace tolvane {

namespace {

// A burst detected at this many steps or more is tested for a leader (as the scan does).
constexpr int64_t kLeaderMinSteps = 6;

} // namespace

Listener::Listener(double t_period, bool split_merged)
    : split_merged_(split_merged), t_period_(t_period),
      tables_(make_spectral_tables(static_cast<float>(t_period))),
      work_(std::make_unique<SpectrumWork>()) {}

Listener::~Listener() = default;

Recording Listener::window(int64_t first, int64_t n) const {
    const int64_t from = std::max(first, base_);
    const int64_t to = std::min(first + n, end_);
    const int64_t count = to > from ? to - from : 0;
    return Recording::from_samples(buf_.data() + (from - base_), count, t_period_);
}

// One scan step: the burst correlation at s and, where it detects a burst, the leader's fit
// (kept when it is the best of the burst so far, as the scan keeps the best at the burst's end).
void Listener::step(int64_t s) {
    const int64_t a = std::max<int64_t>(0, s - 1536);
    const Recording w = window(a, 4096);
    const int32_t local = static_cast<int32_t>(s - a);
    SpectrumWork& work = *work_;
    float row[kFftNW];
    float xc = 0.0f;
    int32_t shift = 0;
    if (!burst_correlation_at(w, tables_, work, local, row, xc, shift)) {
        if (in_burst_) close_burst();
        return;
    }
    if (!in_burst_) {
        open_ = Burst64{s, s, false, 0.0f, 0};
        best_r53_ = -1.0f;
        in_burst_ = true;
    }
    open_.last = s;
    lt_fit fit;
    if (leader_test_at(w, tables_, work, local, fit) && fit.r53 > best_r53_) {
        best_r53_ = fit.r53;
        open_.foffset = std::clamp(fit.foffset, -400.0f, 400.0f);
        open_.fit_pos = a + fit.samp_idx;
    }
}

void Listener::close_burst() {
    in_burst_ = false;
    const int64_t steps = (open_.last - open_.first) / sstepW + 1;
    open_.leader = steps >= kLeaderMinSteps && best_r53_ > -1.0f;
    if (!open_.leader) open_.foffset = 0.0f, open_.fit_pos = 0;
    if (split_merged_ && open_.leader && open_.fit_pos - open_.first > kMergedReach) {
        // Two bursts read as one: the trailer of the transmission before, then the leader.
        const int64_t split = open_.fit_pos - kSplitBeforeFit;
        bursts_.push_back(Burst64{open_.first, split - kFftNW, false, 0.0f, 0});
        open_.first = split;
    }
    bursts_.push_back(open_);
}

int64_t Listener::distance(size_t j) const {
    return bursts_[j].first - bursts_[static_cast<size_t>(lead_)].fit_pos;
}

int64_t Listener::section_first(size_t lead) const {
    int64_t first = std::max<int64_t>(0, bursts_[lead].first - kSectionMarginBefore);
    const int64_t prev = lead > 0 ? bursts_[lead - 1].last : prev_last_;
    if (prev >= 0) first = std::max<int64_t>(first, prev + kFftNW);
    return first;
}

void Listener::complete(int64_t end, std::vector<ListenEvent>& out) {
    const Burst64& lead = bursts_[static_cast<size_t>(lead_)];
    ListenEvent e;
    e.kind = ListenEvent::Kind::kComplete;
    e.leader = lead.fit_pos;
    e.foffset = lead.foffset;
    e.trailer = bursts_[static_cast<size_t>(trail_)].last;
    e.first = std::max(first_, base_);
    end = std::min(end, end_);
    if (end > e.first)
        e.samples.assign(buf_.begin() + (e.first - base_), buf_.begin() + (end - base_));
    out.push_back(std::move(e));
    cursor_ = static_cast<size_t>(trail_) + 1;
    lead_ = single_ = trail_ = -1;
}

// The pending leader's end without a multi-step trailer: the last one-step burst that passed the
// trailer test is its trailer, or there is none and the bursts after the leader are looked at
// again for the next one.
void Listener::decide(ListenEvent::Why why, std::vector<ListenEvent>& out) {
    if (single_ >= 0) {
        trail_ = single_;
        return; // advance() completes it: the burst after it is known, or the margin
    }
    const Burst64& lead = bursts_[static_cast<size_t>(lead_)];
    ListenEvent e;
    e.kind = ListenEvent::Kind::kAbandoned;
    e.why = why;
    e.leader = lead.fit_pos;
    e.foffset = lead.foffset;
    e.first = std::max(first_, base_);
    if (why == ListenEvent::Why::kEnd && end_ > e.first)
        e.samples.assign(buf_.begin() + (e.first - base_), buf_.end());
    out.push_back(std::move(e));
    cursor_ = static_cast<size_t>(lead_) + 1;
    lead_ = -1;
}

void Listener::advance(std::vector<ListenEvent>& out) {
    for (;;) {
        if (trail_ >= 0) {
            // The section ends at the margin after the trailer, or at the next burst before it.
            const size_t t = static_cast<size_t>(trail_);
            int64_t end = bursts_[t].last + kSectionMarginAfter;
            if (t + 1 < bursts_.size()) {
                complete(std::min(end, bursts_[t + 1].first), out);
            } else if (in_burst_) {
                complete(std::min(end, open_.first), out);
            } else if (next_step_ >= end || finished_) {
                complete(end, out);
            } else {
                return;
            }
            continue;
        }
        if (lead_ < 0) {
            // Idle: the next leader among the closed bursts.
            while (cursor_ < bursts_.size() && !bursts_[cursor_].leader) ++cursor_;
            if (cursor_ >= bursts_.size()) return;
            lead_ = static_cast<long>(cursor_);
            first_ = section_first(cursor_);
            ListenEvent e;
            e.kind = ListenEvent::Kind::kLeader;
            e.leader = bursts_[cursor_].fit_pos;
            e.foffset = bursts_[cursor_].foffset;
            e.first = first_;
            out.push_back(std::move(e));
            ++cursor_;
            continue;
        }
        if (cursor_ >= bursts_.size()) {
            // No burst can come near enough any more: the next one starts at the open burst or
            // at the next step.
            const int64_t next = in_burst_ ? open_.first : next_step_;
            const int64_t d = next - bursts_[static_cast<size_t>(lead_)].fit_pos;
            if (finished_ && !in_burst_) {
                decide(ListenEvent::Why::kEnd, out);
                continue;
            }
            if (d > kMaxPairDistance) {
                decide(ListenEvent::Why::kTooLong, out);
                continue;
            }
            return;
        }
        const size_t j = cursor_;
        const Burst64& b = bursts_[j];
        const int64_t d = distance(j);
        if (b.leader && d >= kMinPairDistance) {
            decide(ListenEvent::Why::kNextLeader, out);
            continue;
        }
        ++cursor_;
        if (d < kMinPairDistance) continue;
        if (d > kMaxPairDistance) {
            decide(ListenEvent::Why::kTooLong, out);
            continue;
        }
        const float foffset = bursts_[static_cast<size_t>(lead_)].foffset;
        bool ok = false;
        for (int64_t s = b.first; s <= b.last && !ok; s += sstepW) {
            const Recording w = window(s, kFftNW);
            lt_fit fit;
            ok = trailer_test_at(w, tables_, *work_, 0, foffset, fit);
        }
        if (!ok) continue;
        if (b.last > b.first)
            trail_ = static_cast<long>(j); // the first trailer heard ends the transmission
        else
            single_ = static_cast<long>(j);
    }
}

void Listener::compact() {
    // Bursts no longer needed: those before the cursor (or before the pending leader).
    const size_t keep_b = lead_ >= 0 ? static_cast<size_t>(lead_) : cursor_;
    if (keep_b > 0 && (keep_b >= 1024 || keep_b == bursts_.size())) {
        prev_last_ = bursts_[keep_b - 1].last;
        bursts_.erase(bursts_.begin(), bursts_.begin() + static_cast<std::ptrdiff_t>(keep_b));
        cursor_ -= keep_b;
        if (lead_ >= 0) lead_ -= static_cast<long>(keep_b);
        if (single_ >= 0) single_ -= static_cast<long>(keep_b);
        if (trail_ >= 0) trail_ -= static_cast<long>(keep_b);
    }
    // Audio: from the margin before the earliest burst that may still begin a section.
    int64_t need = (in_burst_ ? open_.first : next_step_) - kSectionMarginBefore;
    for (size_t i = cursor_; i < bursts_.size(); ++i)
        need = std::min(need, bursts_[i].first - kSectionMarginBefore);
    if (lead_ >= 0) need = std::min(need, first_);
    need = std::max(need, end_ - kHoldLimit);
    if (need - base_ >= kCompactStep) {
        const int64_t drop = std::min(need, end_) - base_;
        if (drop > 0) {
            buf_.erase(buf_.begin(), buf_.begin() + drop);
            base_ += drop;
        }
    }
}

void Listener::feed(const int16_t* x, size_t n, std::vector<ListenEvent>& out) {
    if (finished_) return;
    while (n > 0) {
        const size_t k = std::min<size_t>(n, static_cast<size_t>(kPiece));
        buf_.insert(buf_.end(), x, x + k);
        end_ += static_cast<int64_t>(k);
        x += k;
        n -= k;
        peak_held_ = std::max(peak_held_, held());
        while (next_step_ + kLookahead <= end_) {
            step(next_step_);
            next_step_ += sstepW;
            advance(out);
        }
        compact();
    }
}

void Listener::finish(std::vector<ListenEvent>& out) {
    if (finished_) return;
    // The last steps read past the end as a recording's last steps do (missing samples are 0).
    while (next_step_ + kFftNW <= end_) {
        step(next_step_);
        next_step_ += sstepW;
        advance(out);
    }
    if (in_burst_) close_burst();
    finished_ = true;
    advance(out);
}

} // namespace tolvane
