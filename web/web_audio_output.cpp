#include "web_audio_output.h"

#include "wave.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace kazune {

namespace {

double Seconds(std::uint64_t frames)
{
    return static_cast<double>(frames) / kSampleRate;
}

// Whether a gate has settled: its clip has started, or a take-back asked of
// it has been answered.
bool GateSettled(const std::string& state)
{
    return state != "waiting" && state != "asked";
}

} // namespace

WebAudioOutput::WebAudioOutput(emscripten::val sound, WebAudioOutput*& current)
    : m_sound(std::move(sound))
    , m_current(current)
{
    m_current = this;
}

WebAudioOutput::~WebAudioOutput()
{
    // Nothing of this output goes on without it: no source, no wake-up.
    if (m_open)
        m_sound.call<void>("stopAll");
    m_sound.call<void>("cancelWake");
    if (m_current == this)
        m_current = nullptr;
}

bool WebAudioOutput::Open()
{
    m_open = m_sound.call<bool>("open");
    if (!m_open)
        m_failed = true;
    m_progressAt = emscripten_get_now();
    return m_open;
}

double WebAudioOutput::Schedule(std::span<const std::byte> pcm, std::uint64_t startFrame, bool ahead)
{
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.data());
    const std::size_t count = pcm.size() / sizeof(std::int16_t);
    return m_sound.call<double>("schedule", emscripten::val(emscripten::typed_memory_view(count, samples)),
        static_cast<double>(startFrame), ahead);
}

bool WebAudioOutput::Write(std::span<const std::byte> pcm)
{
    if (m_failed)
        return false;
    if (m_ahead.data) {
        // The clip queued ahead is this one: it is under way already.
        if (pcm.data() == m_ahead.data && pcm.size() == m_ahead.size) {
            m_queued += m_ahead.frames;
            m_ahead = {};
            return true;
        }
        TakeBackAhead();
    }
    const std::uint64_t frames = pcm.size() / kBytesPerFrame;
    if (frames == 0)
        return true;
    if (Schedule(pcm, m_queued, false) < 0) {
        Fail();
        return false;
    }
    m_queued += frames;
    return true;
}

bool WebAudioOutput::WriteAhead(std::span<const std::byte> pcm)
{
    if (m_failed)
        return false;
    if (m_ahead.data)
        TakeBackAhead();
    const std::uint64_t frames = pcm.size() / kBytesPerFrame;
    if (frames == 0)
        return true;
    const double handle = Schedule(pcm, m_queued, true);
    if (handle < 0) {
        Fail();
        return false;
    }
    const bool gated = m_sound.call<std::string>("gate", handle) != "none";
    m_ahead = { pcm.data(), pcm.size(), handle, frames, gated };
    return true;
}

bool WebAudioOutput::StopAfterWritten()
{
    if (m_failed || !m_ahead.data)
        return true;
    // A clock that has failed is left to the wait under way to find: it
    // ends the reading, and the reading must not end in here.
    const emscripten::val clock = m_sound.call<emscripten::val>("clock");
    if (clock["failed"].as<bool>())
        return true;
    if (TakeBackLeft(clock) > 0) {
        TakeBackAhead();
        return true;
    }
    if (!m_ahead.gated)
        return false;
    // Too near for a take-back from here to be sure: the gate decides. Until
    // it has, the reading waits for the next clip, which ends once it has.
    if (m_sound.call<std::string>("takeBackByGate", m_ahead.handle) != "taken")
        return false;
    TakeBackAhead();
    return true;
}

double WebAudioOutput::TakeBackLeft(const emscripten::val& clock) const
{
    // It starts where the clips queued for good end.
    return Seconds(m_queued) - clock["reach"].as<double>() - clock["rendered"].as<double>();
}

void WebAudioOutput::TakeBackAhead()
{
    // Stopped before its start, a source is never heard. One the audio
    // thread has already begun to render is cut where it is: the take-back
    // came too late for it.
    m_sound.call<void>("takeBack", m_ahead.handle);
    m_ahead = {};
}

void WebAudioOutput::WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done)
{
    if (m_failed) {
        done(false);
        return;
    }
    m_waiting = Waiting::NextClip;
    m_reaction = reaction;
    m_done = std::move(done);
    Look();
}

void WebAudioOutput::WhenDrained(WaitDone done)
{
    if (m_failed) {
        done(false);
        return;
    }
    if (m_ahead.data)
        TakeBackAhead();
    m_waiting = Waiting::Drain;
    m_done = std::move(done);
    Look();
}

void WebAudioOutput::Wake()
{
    if (m_waiting != Waiting::None)
        Look();
}

void WebAudioOutput::Look()
{
    const emscripten::val clock = m_sound.call<emscripten::val>("clock");
    if (clock["failed"].as<bool>()) {
        Fail();
        return;
    }
    const double rendered = clock["rendered"].as<double>();
    const double heard = clock["heard"].as<double>();
    const double latency = clock["latency"].as<double>();
    const double now = emscripten_get_now();
    if (rendered != m_lastRendered || (!std::isnan(heard) && heard != m_lastHeard)) {
        m_lastRendered = rendered;
        m_lastHeard = heard;
        m_progressAt = now;
    } else if (now - m_progressAt >= static_cast<double>(kNoProgressLimit.count())) {
        Fail();
        return;
    }
    // Not heard yet: nothing is due, since nothing queued has been taken.
    double wait = static_cast<double>(kLookInterval.count());
    if (!std::isnan(heard) && heard >= 0) {
        if (!m_heard) {
            m_heard = true;
            NoteHeard();
        }
        // With a clip queued ahead, the stop window (how long before a
        // clip's end a stop must come to end the reading there) is the
        // reach and what is rendered ahead of what is really heard. Each
        // engine's reach is in page.js. As measured on a PulseAudio null
        // sink, against when each clip's first sample got there:
        // - Chromium: the output's stamps are what is heard, to within 5 ms,
        //   and the audio thread is seen up to 93 ms ahead of them (base and
        //   output latency give 87 to 95).
        // - Firefox: "heard" is currentTime itself (page.js), since its
        //   stamps carried on to now come out there; the output is 25 to
        //   35 ms behind it.
        // - WebKitGTK: the stamps cannot be believed and the latency given
        //   is 3 ms, so "heard" is currentTime less 3 ms, yet GStreamer and
        //   the sound server hold 63 to 68 ms more: currentTime is 66 to
        //   71 ms ahead of the output once a reading is under way.
        // With nothing ahead, the next clip must reach the audio thread
        // before it renders the queued audio's end, with the reaction to
        // spare for a late wake-up, counted from "heard".
        m_seenLead = std::max(m_seenLead, rendered - heard);
        const double end = Seconds(m_queued);
        double left = end - heard;
        if (m_waiting == Waiting::NextClip && m_ahead.data && m_ahead.gated) {
            // Due once the gate has settled; it wakes this output when it
            // does, and the clock is looked at meanwhile. One that stays
            // silent is not waited for long.
            const double silence = std::chrono::duration<double>(kGateSilenceLimit).count();
            if (GateSettled(m_sound.call<std::string>("gate", m_ahead.handle))) {
                EndWait(true);
                return;
            }
            if (TakeBackLeft(clock) < -silence) {
                // Not asked from here on: it might yet close on a clip
                // taken for under way.
                m_ahead.gated = false;
                EndWait(true);
                return;
            }
            left = silence;
        } else if (m_waiting == Waiting::NextClip && m_ahead.data)
            left = TakeBackLeft(clock);
        else if (m_waiting == Waiting::NextClip)
            left = end - std::max(latency, m_seenLead) - std::chrono::duration<double>(m_reaction).count() - heard;
        if (left <= 0) {
            EndWait(true);
            return;
        }
        wait = std::min(left * 1000, 100.0);
    }
    m_sound.call<void>("wakeAfter", wait);
}

void WebAudioOutput::Fail()
{
    m_failed = true;
    m_sound.call<void>("stopAll");
    EndWait(false);
}

void WebAudioOutput::EndWait(bool ok)
{
    m_waiting = Waiting::None;
    m_sound.call<void>("cancelWake");
    // The output's last act: the reader may destroy it in there.
    if (auto done = std::exchange(m_done, nullptr))
        done(ok);
}

void WebAudioOutput::Abort()
{
    m_failed = true;
    if (m_open)
        m_sound.call<void>("stopAll");
    EndWait(false);
}

} // namespace kazune
