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
// false found the output failed (no sound server, or it went away); from then
// on every call returns false at once.
class AudioOutput {
public:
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
    // instead. WaitForNextClip still answers for the clip last written.
    // Outputs that cannot take audio back queue nothing here.
    virtual bool WriteAhead(std::span<const std::byte> pcm)
    {
        static_cast<void>(pcm);
        return true;
    }

    // Returns when the next clip is due: the latest moment at which a clip
    // queued within `reaction` still follows the queued audio with no gap.
    virtual bool WaitForNextClip(std::chrono::microseconds reaction) = 0;

    // Returns once everything queued has been heard; a clip queued ahead is
    // taken back first.
    virtual bool Drain() = 0;

    // May be called from any thread: ends any wait at once and cuts the sound.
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

} // namespace kazune
