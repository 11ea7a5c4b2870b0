#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace kazune {

// What the output knows of the sound server while a reading plays, and when
// it must act. It is fed what the output observes (clips queued, how far the
// server has read the stream, the sink's latency, a drain confirmed) and
// answers three questions: when the next clip must be queued for the two to
// join with no silence, how much is still to be heard at that moment (the
// stop window), and when the output has gone without progress for too long
// and counts as failed. It knows nothing of any sound library or clock:
// times are whatever steady clock the caller reads, as durations since its
// epoch.
//
// How a server reads: it takes audio from the stream in blocks (a PipeWire
// graph's quantum, a PulseAudio sink's request size), one block per block's
// length of time while it plays. A read that finds less than a block queued
// plays silence for the rest, or takes nothing until more comes; either way
// the listener hears a gap. So the next clip must reach the server before the
// read that would find the stream short, and not much sooner, since a clip in
// the server's hands is heard even if the user stops.
//
// The rules:
// 1. The block is the size of the latest single read seen (two looks close
//    together with one step between them). It follows the server both ways:
//    larger after a larger quantum, back down after a stall or a burst. Only
//    reads beyond the furthest seen count: a rewinding sink that takes back
//    what it had rendered and reads it again takes nothing new.
// 2. Once a single read has been seen, the read that would find the stream
//    short is predicted from the last read and the block, and the next clip
//    is due the reaction time before it. Until then the next clip is due the
//    reaction time before everything queued would have been taken at the
//    pace of real time, which is never later.
//    A server that stalls, or holds back for a larger block than seen,
//    makes the next clip due no later than if it had gone on reading.
//    A clip queued ahead, which the output may take back on a stop, counts
//    neither here nor in the stop window until it is confirmed.
// 3. No progress (no new audio taken, no drain confirmed, nothing queued to a
//    stream that had run empty) for the limit fails the output, in every
//    wait, the drain included.
class ServerModel {
public:
    using Time = std::chrono::microseconds; // on the caller's steady clock
    using Duration = std::chrono::microseconds;

    struct Settings {
        std::uint32_t bytesPerSecond = 0;
        std::uint32_t bytesPerFrame = 1;
        Duration noProgressLimit { 0 };
    };

    // One look at the server, as it was seen: for traces.
    struct Look {
        Time at;
        std::int64_t readIndex;
        Duration sinkLatency;
    };

    explicit ServerModel(Settings settings);

    // The output begins to connect and open its stream: the no-progress
    // limit counts from now until the first clip is queued.
    void Connecting(Time now);
    // A clip of `bytes` was queued behind what is queued.
    void Queued(Time now, std::uint64_t bytes);
    // A clip of `bytes` was queued ahead: the server may read it, but the
    // next clip is due, and the stop window counted, as if it were not
    // there, until it is confirmed or taken back.
    void QueuedAhead(Time now, std::uint64_t bytes);
    void AheadConfirmed();
    // The clip queued ahead was taken back: everything queued after
    // `bytes` of it is gone.
    void AheadTakenBack(std::uint64_t bytes);
    // How much of what is queued is not ahead, in bytes: where a clip queued
    // ahead begins.
    std::uint64_t QueuedBeforeAhead() const { return m_queued - m_ahead; }
    // The server reported that it has read `readIndex` bytes of the stream
    // and that its sink holds `sinkLatency` beyond that.
    void Saw(Time now, std::int64_t readIndex, Duration sinkLatency);
    // The server confirmed that everything queued has been played.
    void DrainConfirmed(Time now);

    // When the next clip must be queued for it to follow on with no gap,
    // given `reaction`, the time the caller needs to get it to the server.
    // Time::max() while the server has not begun to read.
    Time NextClipDue(Duration reaction) const;
    // When to look at the server again while waiting for `until`.
    static Time NextLook(Time now, Time until);
    // How much of what is queued is still to be heard at `now`: what the
    // server has yet to read, what its sink holds, and what is left to play
    // of the block it read last.
    Duration StillToHear(Time now) const;
    // When the output counts as failed unless it makes progress before.
    Time FailsAt() const { return m_progressAt + m_settings.noProgressLimit; }
    // Whether the server has taken any audio: sound is heard, not just a
    // stream opened.
    bool Heard() const { return m_heard; }
    // The server's block as seen in its reads; 0 until one is seen.
    Duration BlockDuration() const { return DurationOf(m_block); }

    // Every look, when tracing is on.
    void Trace(bool on) { m_tracing = on; }
    const std::vector<Look>& Looks() const { return m_looks; }

    // Two looks at most this far apart, with one step of the read index
    // between them, saw one read of the server's.
    static constexpr Duration kSingleReadSpan { 6'000 };
    // How often a wait looks at the server: often enough to see each of its
    // reads on its own.
    static constexpr Duration kLookInterval { 4'000 };
    // How long before a due time the wait looks as often as it can.
    static constexpr Duration kApproach { 2'000 };

private:
    Duration DurationOf(std::uint64_t bytes) const;
    bool AllRead() const { return m_readIndex >= static_cast<std::int64_t>(m_queued); }
    // What the server has yet to read of what is queued, the clip queued
    // ahead not counted.
    std::uint64_t Unread() const;

    Settings m_settings;
    std::uint64_t m_queued = 0; // bytes queued in all
    std::uint64_t m_ahead = 0; // of which the last clip, queued ahead
    std::int64_t m_readIndex = 0; // the furthest the server has read
    std::uint64_t m_block = 0; // bytes; 0 until a single read is seen
    bool m_heard = false;
    Time m_lastLook { -1 };
    Time m_lastRead { 0 }; // the earliest the latest read can have been
    Time m_progressAt { 0 };
    Duration m_sinkLatency { 0 };
    bool m_tracing = false;
    std::vector<Look> m_looks;
};

} // namespace kazune
