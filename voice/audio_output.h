#pragma once

#include <chrono>
#include <cstddef>
#include <span>

namespace kazune {

// Where clips are heard: one stream kept open for a whole reading. Clips are
// written whole, one behind the other, and play back to back with nothing
// between them as long as each is written before the one before it runs out.
//
// Every call but Abort is made from one thread at a time. A call that returns
// false found the output failed (no sound server, or it went away); from then
// on every call returns false at once.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Connects and opens the stream.
    virtual bool Open() = 0;

    // Queues a whole clip of 16-bit stereo 44100 Hz samples behind what is
    // already queued.
    virtual bool Write(std::span<const std::byte> pcm) = 0;

    // Returns once what is queued has at most `left` still to play, or a
    // little more where the output needs more in hand to play on unbroken.
    virtual bool WaitUntilLeft(std::chrono::microseconds left) = 0;

    // Returns once everything queued has been heard.
    virtual bool Drain() = 0;

    // May be called from any thread: ends any wait at once and cuts the sound.
    virtual void Abort() = 0;
};

} // namespace kazune
