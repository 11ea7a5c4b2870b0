#pragma once

#include "audio_output.h"

#include <emscripten/val.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kazune {

// The page's sound: clips played by the browser's Web Audio, through the
// page's sound object (page.js), on the page's event loop.
//
// Every clip is a source of its own, started on the audio context's clock at
// a whole number of frames from the reading's start, so clips join sample
// for sample. The clip queued ahead is such a source too, and taking it back
// stops it before its start, which leaves it unheard. Times come from the
// context: what its audio thread has rendered, and what is heard now, up to
// the output's latency behind it. A clip queued ahead can be taken back until
// what has been rendered, and the take-back's way to the audio thread (the
// clock's "reach"), come to its start: then the next clip is due. A stop
// pressed before that takes the clip back at once (StopAfterWritten); one
// seen after it, however late the wake-up, leaves the clip to play whole.
// With nothing queued ahead, the next clip is due the output's latency and
// the reader's reaction before the queued audio ends. Where the clip queued
// ahead plays through a gate on the audio thread (Firefox), a stop pressed
// past the reach is left to the gate, which takes the clip back if its first
// frame has not been played yet: the next clip is then due once the gate
// has said which it was, or the clip has started.
//
// The sound object: open() (a context that can run: true), schedule(samples,
// startFrame, ahead) (a handle), takeBack(handle), gate(handle) and
// takeBackByGate(handle) (the gate's state: "none", "waiting", "asked",
// "started", "taken" or "late"), stopAll(), clock() ({rendered,
// heard, latency, reach} in seconds from the reading's start, heard NaN while
// nothing is heard yet, and failed: the context has no output after all),
// wakeAfter(milliseconds) and cancelWake(). A wake-up
// comes back through Wake() while this output is the page's `current` one.
class WebAudioOutput final : public AudioOutput {
public:
    WebAudioOutput(emscripten::val sound, WebAudioOutput*& current);
    ~WebAudioOutput() override;
    WebAudioOutput(const WebAudioOutput&) = delete;
    WebAudioOutput& operator=(const WebAudioOutput&) = delete;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    bool WriteAhead(std::span<const std::byte> pcm) override;
    bool StopAfterWritten() override;
    void WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done) override;
    void WhenDrained(WaitDone done) override;
    void Abort() override;

    // The wake-up asked of the sound object is due.
    void Wake();

    // A context whose clock makes no progress for this long has no working
    // output: nothing is ever heard, or the sound has stopped.
    static constexpr std::chrono::milliseconds kNoProgressLimit { 3'000 };
    // How long past the reach a gate may take to say its clip has started,
    // before the clip is taken as under way all the same.
    static constexpr std::chrono::milliseconds kGateSilenceLimit { 500 };
    // How often a wait looks at the clock while nothing tells it when to.
    static constexpr std::chrono::milliseconds kLookInterval { 10 };

private:
    enum class Waiting { None, NextClip, Drain };

    struct Ahead {
        const std::byte* data = nullptr;
        std::size_t size = 0;
        double handle = 0;
        std::uint64_t frames = 0;
        bool gated = false;
    };

    // A handle, or a negative number when the context refused the clip.
    double Schedule(std::span<const std::byte> pcm, std::uint64_t startFrame, bool ahead);
    void TakeBackAhead();
    // Seconds until the clip queued ahead can no longer be taken back.
    double TakeBackLeft(const emscripten::val& clock) const;
    // Looks at the clock and ends the wait under way if it is over, or asks
    // for a wake-up.
    void Look();
    void Fail();
    void EndWait(bool ok);

    emscripten::val m_sound;
    WebAudioOutput*& m_current;
    bool m_open = false;
    bool m_failed = false;
    bool m_heard = false;
    // Frames queued for good since the reading's start: where the next clip
    // starts.
    std::uint64_t m_queued = 0;
    Ahead m_ahead;
    Waiting m_waiting = Waiting::None;
    std::chrono::microseconds m_reaction { 0 };
    WaitDone m_done;
    // How far the audio thread was seen to render ahead of what is heard.
    double m_seenLead = 0;
    // The clock's last reading, and when it last moved (performance.now()).
    double m_lastRendered = -1;
    double m_lastHeard = -1;
    double m_progressAt = 0;
};

} // namespace kazune
