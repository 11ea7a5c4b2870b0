// The server model against a table of server behaviours, each played back
// on a virtual clock: how the PulseAudio daemon and PipeWire graphs of each
// block size read a stream (the sizes, intervals and latencies that
// bench/server_trace records on the real servers), a stall, a burst of
// catch-up reads, a quantum raised or lowered mid-clip, a rewinding sink, an
// output held back by a busy machine, a drain that is never confirmed and a
// server that stops answering. A whole reading takes no real time.
#include "reading_order.h"
#include "server_model.h"

#include "support/clip_lengths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kazune {
namespace {

using namespace std::chrono_literals;
using Time = ServerModel::Time;
using Duration = ServerModel::Duration;

constexpr std::uint32_t kFrame = 4;
constexpr std::uint32_t kBytesPerSecond = 44100 * kFrame;
constexpr Duration kReaction = 20ms;
constexpr Duration kLimit = 5s;
constexpr Duration kNever = Duration::max() / 2;

// The clips of the longest reading, in order.
std::vector<Duration> ClipLengths()
{
    std::vector<Duration> lengths;
    for (const ReadingStep& step : ReadingOrder(test::LongestReading()))
        lengths.push_back(Duration(static_cast<std::int64_t>(test::ExpectedClipSeconds().at(step.clip) * 1e6)));
    return lengths;
}

std::uint64_t Bytes(Duration duration)
{
    return static_cast<std::uint64_t>(duration.count()) * kBytesPerSecond / 1'000'000 / kFrame * kFrame;
}

// What a server does, as seen from the stream.
struct Behaviour {
    const char* name;
    // Stream frames per read: fractional when the graph runs at another
    // rate and resamples. A read comes every block's length of time.
    double blockFrames;
    Duration sinkLatency { 0 };
    double firstReadFrames = 0; // a sink that fills its buffer when it starts
    // No reads from `stallAt` for `stallFor`; with `catchUp` the missed
    // reads then come all at once.
    Duration stallAt = kNever;
    Duration stallFor { 0 };
    bool catchUp = false;
    // The block changes at `changeAt` to `newBlockFrames`.
    Duration changeAt = kNever;
    double newBlockFrames = 0;
    // The sink takes back `rewindFrames` at `rewindAt` and reads them again.
    Duration rewindAt = kNever;
    double rewindFrames = 0;
    // The graph stops at `stopAt`: no more reads, and no drain confirmed.
    Duration stopAt = kNever;
    // The graph stops once it has read the last clip, before it has played
    // it: the drain is never confirmed.
    bool stopsOnceAllRead = false;
    // The server answers no look from `silentAt` on.
    Duration silentAt = kNever;
    // Changes at a join's last moments: the block becomes `newBlockFrames`
    // once this little is left of the clip being read, before the next is
    // queued.
    bool changeNearJoin = false;
    // The output's thread is held back, as on a busy machine: every
    // `heldBackEvery`th look comes `heldBack` later than it would.
    Duration heldBack { 0 };
    int heldBackEvery = 1;
};

// What the reading sounded like.
struct Played {
    int shortReads = 0; // reads that found less than a block while more was coming
    Duration longestHole { 0 }; // from a read that found the stream short to the next that did not
    std::vector<Duration> stopWindows; // at each join: still to be heard when the next clip was due
    std::vector<Time> joins; // when each clip after the first was queued
    // At each join: from when the next clip was queued until the server
    // took the block that holds the join.
    std::vector<Duration> leads;
    std::optional<Time> failedAt;
    Time lastProgress { 0 }; // the last look that saw the server take audio
    bool drained = false;
};

// A server playing a stream, read in blocks at the pace of its graph.
class Server {
public:
    explicit Server(const Behaviour& behaviour)
        : m_b(behaviour)
        , m_block(behaviour.blockFrames)
    {
    }

    // Runs the graph up to `now`.
    void RunUntil(Time now)
    {
        while (m_started && m_nextCycle <= now) {
            const Time cycle = m_nextCycle;
            m_nextCycle += Period();
            if (cycle >= m_b.stopAt)
                return;
            if (cycle >= m_b.stallAt && cycle < m_b.stallAt + m_b.stallFor) {
                ++m_missed;
                continue;
            }
            if (!m_changed && cycle >= m_b.changeAt) {
                m_changed = true;
                m_block = m_b.newBlockFrames;
            }
            if (!m_rewound && cycle >= m_b.rewindAt) {
                // The sink takes back what it had rendered, and reads it
                // again with its next block.
                m_rewound = true;
                m_readIndex -= static_cast<std::int64_t>(m_b.rewindFrames) * kFrame;
                m_reRead = static_cast<std::int64_t>(m_b.rewindFrames) * kFrame;
                continue;
            }
            int reads = 1 + (m_b.catchUp ? std::exchange(m_missed, 0) : 0);
            m_missed = 0;
            while (reads-- > 0)
                Read(cycle);
        }
    }

    // A clip was queued at `now`.
    void Queue(Time now, std::uint64_t bytes, bool last)
    {
        RunUntil(now);
        m_queued += bytes;
        m_last = last;
        if (!m_started) {
            m_started = true;
            m_nextCycle = now + 1ms;
        }
        if (m_b.changeNearJoin)
            m_clipEnds.push_back(m_queued);
    }

    std::int64_t ReadIndex() const { return m_readIndex; }
    bool Answers(Time now) const { return now < m_b.silentAt; }
    // Whether everything has been read and played.
    bool Drained(Time now) const
    {
        return m_last && m_readIndex >= static_cast<std::int64_t>(m_queued) && now < m_b.stopAt && !m_b.stopsOnceAllRead
            && now >= m_lastReadAt + Period() + m_b.sinkLatency;
    }
    // When the byte at `offset` was read, for the stop windows.
    Time ReadAt(std::uint64_t offset) const
    {
        for (const auto& [index, at] : m_reads) {
            if (static_cast<std::uint64_t>(index) >= offset)
                return at;
        }
        return Time::max();
    }
    Duration Period() const { return Duration(static_cast<std::int64_t>(m_block * 1e6 / 44100)); }

    Played played;

private:
    void Read(Time cycle)
    {
        // A resampled stream is read in blocks that alternate a frame up or
        // down, the fractions adding up.
        double frames = m_readsDone == 0 && m_b.firstReadFrames > 0 ? m_b.firstReadFrames : m_block;
        m_fraction += frames;
        const auto whole = static_cast<std::int64_t>(std::floor(m_fraction));
        m_fraction -= static_cast<double>(whole);
        std::int64_t bytes = whole * kFrame;
        if (m_reRead > 0) {
            // The rewound audio is read again at once, with the block.
            bytes += m_reRead;
            m_reRead = 0;
        }
        if (m_b.changeNearJoin && !m_changed && !m_clipEnds.empty()) {
            const auto left = static_cast<std::int64_t>(m_clipEnds.back()) - m_readIndex;
            if (left > 0 && left < static_cast<std::int64_t>(m_b.newBlockFrames) * kFrame
                && left > static_cast<std::int64_t>(m_block) * kFrame * 2) {
                m_changed = true;
                m_block = m_b.newBlockFrames;
                bytes = static_cast<std::int64_t>(m_block) * kFrame;
            }
        }
        const std::int64_t unread = static_cast<std::int64_t>(m_queued) - m_readIndex;
        if (unread < bytes && !m_last) {
            // Too little queued: the graph plays silence and holds back what
            // there is until a whole block can be had.
            ++played.shortReads;
            if (!m_holeFrom)
                m_holeFrom = cycle;
            return;
        }
        if (m_holeFrom) {
            played.longestHole = std::max(played.longestHole, cycle - *m_holeFrom);
            m_holeFrom.reset();
        }
        m_readIndex += std::min(bytes, unread);
        if (unread > 0) {
            m_lastReadAt = cycle;
            m_reads.emplace_back(m_readIndex, cycle);
        }
        ++m_readsDone;
    }

    Behaviour m_b;
    double m_block;
    double m_fraction = 0;
    bool m_started = false;
    bool m_changed = false;
    bool m_rewound = false;
    bool m_last = false;
    int m_missed = 0;
    int m_readsDone = 0;
    std::int64_t m_reRead = 0;
    Time m_nextCycle { 0 };
    Time m_lastReadAt { 0 };
    std::uint64_t m_queued = 0;
    std::int64_t m_readIndex = 0;
    std::optional<Time> m_holeFrom;
    std::vector<std::uint64_t> m_clipEnds;
    std::vector<std::pair<std::int64_t, Time>> m_reads; // read index after each read, and when
};

// Plays a reading on `behaviour` as the output does: each clip queued when
// the model says it is due, looks every few milliseconds (a little late, as a
// busy thread is), then a drain.
Played Play(const Behaviour& behaviour)
{
    Server server(behaviour);
    ServerModel model({ kBytesPerSecond, kFrame, kLimit });
    Time now { 1'000'000 };
    model.Connecting(now);
    std::vector<std::uint64_t> ends;
    std::vector<Time> due;
    std::uint64_t queued = 0;
    std::int64_t seen = 0;
    const auto look = [&] {
        server.RunUntil(now);
        if (!server.Answers(now))
            return;
        model.Saw(now, server.ReadIndex(), behaviour.sinkLatency);
        if (server.ReadIndex() > seen) {
            seen = server.ReadIndex();
            server.played.lastProgress = now;
        }
    };
    int looks = 0;
    const auto wait = [&](Time until) {
        now = std::max(model.NextLook(now, until), now + 100us) + 300us;
        if (++looks % behaviour.heldBackEvery == 0)
            now += behaviour.heldBack;
    };
    const std::vector<Duration> clips = ClipLengths();
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const std::uint64_t bytes = Bytes(clips[i]);
        server.Queue(now, bytes, i + 1 == clips.size());
        model.Queued(now, bytes);
        queued += bytes;
        ends.push_back(queued);
        for (;;) {
            look();
            if (now >= model.FailsAt()) {
                server.played.failedAt = now;
                return server.played;
            }
            const Time next = model.NextClipDue(kReaction);
            if (now >= next) {
                due.push_back(now);
                break;
            }
            wait(next);
        }
        // The reader takes a moment to queue the next clip.
        now += 1ms;
    }
    // A drain that never ends would hang the test: give up after a minute.
    for (const Time giveUp = now + 60s; now < giveUp;) {
        look();
        if (server.Drained(now)) {
            model.DrainConfirmed(now);
            server.played.drained = true;
            break;
        }
        if (now >= model.FailsAt()) {
            server.played.failedAt = now;
            break;
        }
        wait(Time::max());
    }
    // The stop window at each join: from when the next clip was due until
    // the clip before it has been heard, its last block read and played;
    // and how long before that block's read the next clip was queued.
    const Duration period = server.Period();
    for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
        const Time read = server.ReadAt(ends[i]);
        server.played.joins.push_back(due[i]);
        server.played.leads.push_back(read == Time::max() ? Duration::max() : read - (due[i] + 1ms));
        server.played.stopWindows.push_back(
            read == Time::max() ? Duration(0) : read + period + behaviour.sinkLatency - due[i]);
    }
    return server.played;
}

struct Row {
    Behaviour behaviour;
    // The most a stop window may be at joins away from the event (the
    // first two joins, while the block is learned, are left out).
    Duration stopWindowAtMost;
    // Expected: a hole no longer than this (0: none at all).
    Duration holeAtMost { 0 };
    // Expected: failure this long after the last progress (0: none).
    bool fails = false;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.behaviour.name;
}

class ServerModelTest : public testing::TestWithParam<Row> { };

TEST_P(ServerModelTest, PlaysGaplessWithAStopWindowOfAtMostABlockAnd25Ms)
{
    const Row& row = GetParam();
    const Behaviour& b = row.behaviour;
    const Played played = Play(b);
    if (row.fails) {
        ASSERT_TRUE(played.failedAt.has_value()) << "the output never counted as failed";
        EXPECT_GE(*played.failedAt, played.lastProgress + kLimit);
        EXPECT_LT(*played.failedAt, played.lastProgress + kLimit + 10ms);
        return;
    }
    ASSERT_FALSE(played.failedAt.has_value()) << "failed at " << played.failedAt->count();
    ASSERT_TRUE(played.drained) << "the drain never ended";
    if (row.holeAtMost == Duration(0))
        EXPECT_EQ(played.shortReads, 0) << "the server found the stream short";
    else
        EXPECT_LE(played.longestHole, row.holeAtMost);
    // Away from the event: from the third join on, and from the second join
    // after an event on.
    const Duration event = std::min({ b.stallAt, b.changeAt, b.rewindAt });
    int afterEvent = 0;
    for (std::size_t i = 2; i < played.stopWindows.size(); ++i) {
        const Duration at = played.joins[i] - Time(1'000'000) - Duration(1ms);
        if (at >= event && ++afterEvent <= 2)
            continue;
        EXPECT_LE(played.stopWindows[i], row.stopWindowAtMost) << "at join " << i;
        // Early, never late: queued the reaction time before the read that
        // would have found the stream short, less the moment the reader
        // takes to queue it, the approach within which a look finds it due,
        // and the time the output was held back.
        EXPECT_GE(played.leads[i], kReaction - 1ms - ServerModel::kApproach - b.heldBack) << "at join " << i;
    }
}

// Block sizes, intervals and latencies as bench/server_trace saw them.
Duration Block(double frames)
{
    return Duration(static_cast<std::int64_t>(frames * 1e6 / 44100));
}

constexpr double k48 = 44100.0 / 48000; // stream frames per graph frame at 48 kHz

const Row kRows[] = {
    { { .name = "PulseAudio daemon, 5 ms reads", .blockFrames = 221, .sinkLatency = 2500us, .firstReadFrames = 882 },
        Block(221) + 25ms + 2500us },
    { { .name = "PipeWire 256", .blockFrames = 256 }, Block(256) + 25ms },
    { { .name = "PipeWire 512", .blockFrames = 512 }, Block(512) + 25ms },
    { { .name = "PipeWire 1024", .blockFrames = 1024 }, Block(1024) + 25ms },
    { { .name = "PipeWire 2048", .blockFrames = 2048 }, Block(2048) + 25ms },
    { { .name = "PipeWire 8192", .blockFrames = 8192 }, Block(8192) + 25ms },
    { { .name = "PipeWire 48 kHz 1024", .blockFrames = 1024 * k48, .sinkLatency = 700us },
        Block(1024 * k48) + 25ms + 700us },
    { { .name = "PipeWire 48 kHz 8192", .blockFrames = 8192 * k48, .sinkLatency = 700us },
        Block(8192 * k48) + 25ms + 700us },
    // The daemon's suspended sink reads nothing for 300 ms, then goes on.
    { { .name = "PulseAudio daemon, 300 ms stall",
          .blockFrames = 221,
          .sinkLatency = 2500us,
          .firstReadFrames = 882,
          .stallAt = 3200ms,
          .stallFor = 300ms },
        Block(221) + 25ms + 2500us },
    // A graph held up catches up with a burst of reads.
    { { .name = "PipeWire 1024, 300 ms stall then a burst",
          .blockFrames = 1024,
          .stallAt = 3200ms,
          .stallFor = 300ms,
          .catchUp = true },
        Block(1024) + 25ms },
    // The same, with the burst just before a join: a burst is no block.
    { { .name = "PipeWire 1024, a burst just before a join",
          .blockFrames = 1024,
          .stallAt = 2730ms,
          .stallFor = 300ms,
          .catchUp = true },
        Block(1024) + 25ms },
    { { .name = "PipeWire 48 kHz, quantum raised mid-clip",
          .blockFrames = 1024 * k48,
          .sinkLatency = 700us,
          .changeAt = 3200ms,
          .newBlockFrames = 8192 * k48 },
        Block(8192 * k48) + 25ms + 700us },
    { { .name = "PipeWire 48 kHz, quantum lowered mid-clip",
          .blockFrames = 8192 * k48,
          .sinkLatency = 700us,
          .changeAt = 3200ms,
          .newBlockFrames = 1024 * k48 },
        Block(1024 * k48) + 25ms + 700us },
    // Raised while less than the new block is left of a clip: the graph's
    // first cycle at the new size finds the stream short and is lost whole,
    // as it would be for any client with less than that queued; the next
    // clip must be there for the cycle after it.
    { { .name = "PipeWire, quantum raised near a join",
          .blockFrames = 1024,
          .newBlockFrames = 8192,
          .changeNearJoin = true },
        Block(8192) + 25ms, Block(8192) + Block(1024) + 25ms },
    { { .name = "PulseAudio daemon, sink rewinds",
          .blockFrames = 221,
          .sinkLatency = 2500us,
          .firstReadFrames = 882,
          .rewindAt = 3000ms,
          .rewindFrames = 4410 },
        Block(221) + 25ms + 2500us },
    // A busy machine holds the output back: every third look 10 ms late,
    // so that some steps of the read index span two of the server's reads.
    { { .name = "PipeWire 256, every third look held back", .blockFrames = 256, .heldBack = 10ms, .heldBackEvery = 3 },
        Block(256) + 25ms + 10ms },
    // Every look held back: no two looks come close enough to see a single
    // read, the block is never learned, and the next clip is due at the pace
    // of real time, from the look before the last read: up to one look
    // interval and the time held back sooner.
    { { .name = "PipeWire 1024, every look held back", .blockFrames = 1024, .heldBack = 4ms },
        Block(1024) + 25ms + ServerModel::kLookInterval + 4ms },
    { { .name = "PipeWire 8192, drain never confirmed", .blockFrames = 8192, .stopsOnceAllRead = true }, kNever, {},
        true },
    { { .name = "PipeWire 1024, stops reading", .blockFrames = 1024, .stopAt = 5s }, kNever, {}, true },
    { { .name = "PulseAudio daemon, stops answering", .blockFrames = 221, .silentAt = 5s }, kNever, {}, true },
};

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerModelTest, testing::ValuesIn(kRows), [](const testing::TestParamInfo<Row>& row) {
        std::string name;
        for (const char* c = row.param.behaviour.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Rule 1 on exact looks, where the table's servers seldom put a look: what
// counts as one read of the server's, and so as its block. Each case feeds a
// second of audio to a graph that reads 1024 frames at a time, then one
// disturbance, and checks the block and the due time that follow.
struct LookAt {
    Duration at;
    std::int64_t frames; // the read index, in frames
};

struct BlockCase {
    const char* name;
    std::vector<LookAt> looks;
    double blockFrames; // the block the model must hold afterwards (0: none)
    Duration lastRead; // the earliest the last read beyond the furthest can have been
    std::int64_t furthest; // frames: the furthest read
    Duration lastProgress; // the last look that saw new audio taken
};

TEST(ServerModelBlockTest, OnlyASingleNewReadIsABlock)
{
    constexpr std::int64_t kQueued = 44100;
    const BlockCase cases[] = {
        // A sink that starts fills its buffer at once: that first take is
        // not a block, however close the looks around it.
        { "the first read", { { 10ms, 0 }, { 12ms, 8192 } }, 0, 10ms, 8192, 12ms },
        // Then two looks 4 ms apart with one step between them: a block.
        { "a single read", { { 10ms, 0 }, { 12ms, 8192 }, { 31ms, 8192 }, { 35ms, 9216 } }, 1024, 31ms, 9216, 35ms },
        // A look held back 40 ms sees two reads as one step: no block, the
        // one seen before still holds.
        { "two reads seen as one step",
            { { 10ms, 0 }, { 12ms, 8192 }, { 31ms, 8192 }, { 35ms, 9216 }, { 75ms, 11264 } }, 1024, 35ms, 11264, 75ms },
        // A rewinding sink takes back 4096 frames and reads them again:
        // nothing new, neither a block nor progress; the first read beyond
        // the furthest counts again.
        { "a rewound sink reading again",
            { { 10ms, 0 }, { 12ms, 8192 }, { 31ms, 8192 }, { 35ms, 9216 }, { 37ms, 5120 }, { 39ms, 6144 },
                { 41ms, 7168 } },
            1024, 31ms, 9216, 35ms },
        { "a rewound sink reading past the furthest",
            { { 10ms, 0 }, { 12ms, 8192 }, { 31ms, 8192 }, { 35ms, 9216 }, { 37ms, 5120 }, { 39ms, 7168 },
                { 41ms, 10240 } },
            1024, 39ms, 10240, 41ms },
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServerModel model({ kBytesPerSecond, kFrame, kLimit });
        model.Connecting(Time(0));
        model.Queued(Time(0), kQueued * kFrame);
        for (const LookAt& look : c.looks)
            model.Saw(Time(look.at), look.frames * kFrame, 0us);
        const Duration block = Block(c.blockFrames);
        EXPECT_EQ(model.BlockDuration(), block);
        // Due the reaction time before the read that would find the stream
        // short: at the pace of real time until a block is known.
        const std::int64_t unread = kQueued - c.furthest;
        const std::int64_t toShortRead = c.blockFrames == 0
            ? unread
            : (unread / static_cast<std::int64_t>(c.blockFrames) + 1) * static_cast<std::int64_t>(c.blockFrames);
        const Duration expectedDue
            = Time(c.lastRead) + Duration(toShortRead * kFrame * 1'000'000 / kBytesPerSecond) - kReaction;
        EXPECT_EQ(model.NextClipDue(kReaction), expectedDue);
        EXPECT_EQ(model.FailsAt(), Time(c.lastProgress) + kLimit);
    }
}

// A clip queued ahead is in the server's hands but not yet part of the
// reading: the next clip is due, and the stop window counted, as if it were
// not there, until it is confirmed; taken back, it is gone from what is
// queued. A server that reads into it (the stop came late) makes the next
// clip due at once.
TEST(ServerModelAheadTest, AClipQueuedAheadCountsOnlyOnceConfirmed)
{
    const ServerModel::Settings settings { kBytesPerSecond, kFrame, kLimit };
    ServerModel ahead(settings), plain(settings);
    const std::uint64_t clip = Bytes(300ms), next = Bytes(200ms);
    const std::int64_t block = 512 * kFrame;
    Time now { 1'000'000 };
    ahead.Queued(now, clip);
    plain.Queued(now, clip);
    ahead.QueuedAhead(now, next);
    EXPECT_EQ(ahead.QueuedBeforeAhead(), clip);
    // A graph of 512-frame blocks reads the first half of the clip.
    std::int64_t read = 0;
    for (; read + block <= static_cast<std::int64_t>(clip / 2); read += block) {
        now += 11'610us;
        for (ServerModel* model : { &ahead, &plain })
            model->Saw(now, read + block, 700us);
    }
    EXPECT_EQ(ahead.NextClipDue(kReaction), plain.NextClipDue(kReaction));
    EXPECT_EQ(ahead.StillToHear(now), plain.StillToHear(now));
    EXPECT_GT(ahead.NextClipDue(kReaction), now);

    // Taken back: what is queued ends with the clip again.
    ServerModel back(ahead);
    back.AheadTakenBack(next);
    EXPECT_EQ(back.QueuedBeforeAhead(), clip);
    EXPECT_EQ(back.NextClipDue(kReaction), plain.NextClipDue(kReaction));

    // Confirmed: the same as a clip queued behind.
    ahead.AheadConfirmed();
    plain.Queued(now, next);
    EXPECT_EQ(ahead.QueuedBeforeAhead(), clip + next);
    EXPECT_EQ(ahead.NextClipDue(kReaction), plain.NextClipDue(kReaction));

    // Read into before the reader came back: due at once, and no failure,
    // since the server makes progress.
    ServerModel late(settings);
    late.Queued(now, clip);
    late.QueuedAhead(now, next);
    late.Saw(now + 1ms, 0, 700us);
    late.Saw(now + 5ms, static_cast<std::int64_t>(clip) + block, 700us);
    EXPECT_LE(late.NextClipDue(kReaction), now + 5ms);
    EXPECT_EQ(late.StillToHear(now + 5ms), 700us) << "nothing of the clip is left unread";
    EXPECT_GT(late.FailsAt(), now + 5ms);
}

} // namespace
} // namespace kazune
