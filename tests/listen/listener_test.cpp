// The Listener against the scan of the same stream held as one recording: the same sections, each
// handed out as soon as its trailer and the margin after it have passed, whatever the chunks the
// stream comes in, and a window of audio that follows the longest transmission, not the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/scan.h"
#include "listen/listener.h"
#include "spectral/spectra.h"
#include "tests/common/listen_stream.h"
#include "tests/common/test_util.h"

#if defined(TOLVANE_TX_BIN)

namespace {

using tolvane::Listener;
using tolvane::ListenEvent;

struct Heard {
    std::vector<ListenEvent> events;
    std::vector<int64_t> at; // the stream position after the feed that gave each event
    int64_t peak = 0;
    int64_t held_at_end = 0;
};

Heard listen(const std::vector<int16_t>& x, size_t chunk) {
    Listener l;
    Heard h;
    std::vector<ListenEvent> out;
    for (size_t i = 0; i < x.size(); i += chunk) {
        out.clear();
        l.feed(x.data() + i, std::min(chunk, x.size() - i), out);
        for (auto& e : out) {
            h.events.push_back(std::move(e));
            h.at.push_back(l.position());
        }
        EXPECT_LE(l.held(), Listener::kMaxHeld);
    }
    h.held_at_end = l.held();
    out.clear();
    l.finish(out);
    for (auto& e : out) {
        h.events.push_back(std::move(e));
        h.at.push_back(l.position());
    }
    h.peak = l.peak_held();
    return h;
}

std::vector<tolvane::Section> scan(const std::vector<int16_t>& x) {
    const auto rec =
        tolvane::Recording::from_samples(x.data(), static_cast<int64_t>(x.size()), 1.0 / 11025);
    return tolvane::find_transmissions(rec, tolvane::make_spectral_tables(rec.t_step()));
}

// Every event against the scan's sections, in order: a leader event, then the completed section
// with exactly the scan's samples (or the abandonment of a leader the scan found no trailer for).
void expect_as_scan(const std::vector<int16_t>& x, const Heard& h, size_t chunk) {
    const auto sections = scan(x);
    size_t k = 0;
    for (const tolvane::Section& s : sections) {
        ASSERT_LT(k + 1, h.events.size());
        EXPECT_EQ(h.events[k].kind, ListenEvent::Kind::kLeader);
        EXPECT_EQ(h.events[k].leader, s.leader);
        const ListenEvent& e = h.events[k + 1];
        EXPECT_EQ(e.leader, s.leader);
        if (s.trailer < 0) {
            EXPECT_EQ(e.kind, ListenEvent::Kind::kAbandoned);
        } else {
            ASSERT_EQ(e.kind, ListenEvent::Kind::kComplete);
            EXPECT_EQ(e.trailer, s.trailer);
            EXPECT_EQ(e.first, s.first);
            ASSERT_EQ(static_cast<int64_t>(e.samples.size()), s.count);
            EXPECT_TRUE(std::equal(e.samples.begin(), e.samples.end(), x.begin() + s.first));
            // Handed out by the feed that brought the margin after the trailer (and the tests'
            // look-ahead).
            const int64_t piece = std::max<int64_t>(static_cast<int64_t>(chunk), Listener::kPiece);
            EXPECT_LE(h.at[k + 1],
                      s.first + s.count + Listener::kLookahead + tolvane::sstepW + piece);
        }
        k += 2;
    }
    EXPECT_EQ(k, h.events.size());
}

class ListenerTest : public ::testing::Test {
  protected:
    tvtest::TempDir dir;
    tvtest::ListenStream make(const std::vector<tvtest::StreamPiece>& pieces, double snr = 20.0) {
        return tvtest::make_listen_stream(TOLVANE_TX_BIN, dir.path(), pieces, 2.0, 3.0, 2.0, snr);
    }
};

const std::vector<tvtest::StreamPiece> kThree = {
    {0, "first.bin", 1500, 1, -1}, {2, "second.txt", 500, 2, -1}, {1, "third", 200, 3, -1}};

TEST_F(ListenerTest, SectionsAreTheScansForEveryChunkSize) {
    const auto st = make(kThree);
    const auto sections = scan(st.samples);
    ASSERT_EQ(sections.size(), 3u);
    for (size_t chunk : {size_t{1}, size_t{777}, size_t{4096}, size_t{100000}, st.samples.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const Heard h = listen(st.samples, chunk);
        expect_as_scan(st.samples, h, chunk);
    }
}

TEST_F(ListenerTest, LeaderWithoutTrailer) {
    struct Case {
        const char* label;
        std::vector<tvtest::StreamPiece> pieces;
        ListenEvent::Why why;
    };
    const std::vector<Case> cases = {
        // The recording stops two blocks after the leader.
        {"stream ends", {{0, "a", 1500, 1, 5513 + 2 * 27900}}, ListenEvent::Why::kEnd},
        // The next transmission comes before the first one's trailer.
        {"next leader",
         {{0, "a", 1500, 1, 5513 + 2 * 27900}, {1, "b", 300, 2, -1}},
         ListenEvent::Why::kNextLeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto st = make(c.pieces);
        const Heard h = listen(st.samples, 4096);
        expect_as_scan(st.samples, h, 4096);
        ASSERT_GE(h.events.size(), 2u);
        const ListenEvent& e = h.events[1];
        ASSERT_EQ(e.kind, ListenEvent::Kind::kAbandoned);
        EXPECT_EQ(e.why, c.why);
        if (c.why == ListenEvent::Why::kEnd) {
            // What was heard of it, from its section's first sample to the end of the stream.
            ASSERT_EQ(e.first + static_cast<int64_t>(e.samples.size()),
                      static_cast<int64_t>(st.samples.size()));
            EXPECT_TRUE(
                std::equal(e.samples.begin(), e.samples.end(), st.samples.begin() + e.first));
            EXPECT_LT(e.first, static_cast<int64_t>(2.0 * 11025));
        } else {
            EXPECT_TRUE(e.samples.empty());
        }
    }
}

TEST_F(ListenerTest, NoTrailerWithinTheLongestTransmission) {
    // A leader and then silence for longer than any transmission lasts: given up once that has
    // passed, without holding more than the bound.
    auto st = make({{0, "a", 1500, 1, 5513 + 2 * 27900}}, 0.0);
    const int64_t lead_end = static_cast<int64_t>(st.samples.size());
    st.samples.resize(static_cast<size_t>(lead_end + tolvane::kMaxPairDistance + 200000), 0);
    const Heard h = listen(st.samples, 65536);
    ASSERT_EQ(h.events.size(), 2u);
    EXPECT_EQ(h.events[1].kind, ListenEvent::Kind::kAbandoned);
    EXPECT_EQ(h.events[1].why, ListenEvent::Why::kTooLong);
    EXPECT_LE(h.at[1], h.events[1].leader + tolvane::kMaxPairDistance + 65536 + 4096);
    EXPECT_LE(h.peak, Listener::kMaxHeld);
    EXPECT_GT(h.peak, tolvane::kMaxPairDistance);
    expect_as_scan(st.samples, h, 65536);
}

TEST_F(ListenerTest, HeldAudioFollowsTheLongestTransmissionNotTheStream) {
    const auto st = make(kThree);
    std::vector<int16_t> twice = st.samples;
    twice.insert(twice.end(), st.samples.begin(), st.samples.end());
    const Heard once = listen(st.samples, 4096);
    const Heard two = listen(twice, 4096);
    int64_t longest = 0;
    for (const auto& e : two.events)
        if (e.kind == ListenEvent::Kind::kComplete)
            longest = std::max<int64_t>(longest, static_cast<int64_t>(e.samples.size()));
    ASSERT_EQ(two.events.size(), 12u);
    // The longest section, the tests' look-ahead, a piece and the compaction slack.
    const int64_t bound = longest + Listener::kLookahead + 2 * tolvane::sstepW + Listener::kPiece +
                          Listener::kCompactStep;
    EXPECT_LE(once.peak, bound);
    EXPECT_LE(two.peak, bound);
    EXPECT_GT(two.peak, longest);
    // Between transmissions only the margin before a leader that may begin is kept.
    EXPECT_LE(two.held_at_end, tolvane::kSectionMarginBefore + Listener::kLookahead +
                                   2 * tolvane::sstepW + Listener::kPiece + Listener::kCompactStep);
}

} // namespace

#endif
