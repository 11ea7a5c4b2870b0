#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

namespace kazune {

// Where clips are heard: one stream kept open for a whole reading. Clips are
// written whole, one behind the other, and play back to back with nothing
// between them as long as each is written before the server would find the
// stream short.
//
// Every call but Abort is made from one thread at a time. A call that returns
// false, or a wait that ends with false, found the output failed (no sound
// server, or it went away); from then on every call fails at once.
//
// The two waits end by calling `done`: at once on an output that blocks its
// caller (BlockingOutput), later from the caller's event loop on one that
// cannot block (a browser's). `done` is the output's last act: the caller
// may destroy the output inside it.
class AudioOutput {
public:
    using WaitDone = std::function<void(bool ok)>;

    virtual ~AudioOutput() = default;

    // Connects and opens the stream. An open stream is not yet sound: see
    // WhenHeard.
    virtual bool Open() = 0;

    // Queues a whole clip of 16-bit stereo 44100 Hz samples behind what is
    // already queued. The clip last queued ahead, written again, is kept
    // where it is.
    virtual bool Write(std::span<const std::byte> pcm) = 0;

    // The clip that follows the one last written unless the reading stops
    // at the next stop point. An output that can take queued audio back
    // queues it at once, so that a late wake-up leaves no gap, and takes it
    // back before it is heard if the reader drains or writes another clip
    // instead. The wait for the next clip still answers for the clip last
    // written. Outputs that cannot take audio back queue nothing here.
    virtual bool WriteAhead(std::span<const std::byte> pcm)
    {
        static_cast<void>(pcm);
        return true;
    }

    // For a stop at a stop point: makes the clip last written the last one
    // heard. A clip queued ahead is taken back if it is sure to go unheard;
    // false where it may already be under way, which leaves it queued, and
    // the reading then goes on to its next stop point rather than cut it.
    // An output that queues nothing ahead has nothing to take back.
    virtual bool StopAfterWritten() { return true; }

    // Ends when the next clip is due: the latest moment at which a clip
    // queued within `reaction` still follows the queued audio with no gap.
    // Where a clip is queued ahead, the latest moment at which it can still
    // be taken back for a stop.
    virtual void WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done) = 0;

    // Ends once everything queued has been heard; a clip queued ahead is
    // taken back first. On an output that cannot block, a drain asked for
    // while the wait for the next clip is under way takes that wait's place:
    // its `done` is never called.
    virtual void WhenDrained(WaitDone done) = 0;

    // Ends any wait at once, with false, and cuts the sound. An output that
    // blocks may be aborted from any thread; one on an event loop calls the
    // waiting `done` before Abort returns.
    virtual void Abort() = 0;

    // `heard` is called once, on the thread that drives the output, when the
    // server first takes audio from the stream: from then on sound is heard.
    void WhenHeard(std::function<void()> heard) { m_whenHeard = std::move(heard); }

protected:
    void NoteHeard()
    {
        if (auto heard = std::exchange(m_whenHeard, nullptr))
            heard();
    }

private:
    std::function<void()> m_whenHeard;
};

// An output whose waits block the calling thread: a sound server's client
// library or the system's audio engine, driven from a reader thread.
class BlockingOutput : public AudioOutput {
public:
    // Returns when the next clip is due (see WhenNextClipDue).
    virtual bool WaitForNextClip(std::chrono::microseconds reaction) = 0;
    // Returns once everything queued has been heard (see WhenDrained).
    virtual bool Drain() = 0;

    void WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done) final { done(WaitForNextClip(reaction)); }
    void WhenDrained(WaitDone done) final { done(Drain()); }
};

} // namespace kazune
