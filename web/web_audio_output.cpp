#include "web_audio_output.h"

#include "wave.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kazune {

namespace {

double Seconds(std::uint64_t frames)
{
    return static_cast<double>(frames) / kSampleRate;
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

double WebAudioOutput::Schedule(std::span<const std::byte> pcm, std::uint64_t startFrame)
{
    const auto* samples = reinterpret_cast<const std::int16_t*>(pcm.data());
    const std::size_t count = pcm.size() / sizeof(std::int16_t);
    return m_sound.call<double>(
        "schedule", emscripten::val(emscripten::typed_memory_view(count, samples)), static_cast<double>(startFrame));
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
    if (Schedule(pcm, m_queued) < 0) {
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
    const double handle = Schedule(pcm, m_queued);
    if (handle < 0) {
        Fail();
        return false;
    }
    m_ahead = { pcm.data(), pcm.size(), handle, frames };
    return true;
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
        // The stop window, how long before a clip's end a stop must come to
        // end the reading there, is the lead and the reaction, counted from
        // "heard", plus however far what is really at the output lags
        // "heard". The take-back goes out at the due time and must reach
        // the audio thread before it renders the next clip's start, with
        // the reaction to spare for a late wake-up; the clock's steps and
        // what each engine's "heard" means make the rest. As measured on a
        // PulseAudio null sink, against when each clip's first sample got
        // there:
        // - Chromium: the output's stamps are what is heard, to within 5 ms.
        //   The audio thread is seen up to 93 ms ahead of them (base and
        //   output latency give 87 to 95), so the window is that lead and
        //   the reaction, 100 to 110 ms; the take-back still came in time
        //   with the due time 30 ms later.
        // - Firefox: "heard" is currentTime itself (page.js), since its
        //   stamps carried on to now come out there; the output is 25 to
        //   35 ms behind it. currentTime moves a graph iteration at a time
        //   (768 to 896 frames, more when one is late), and the latency
        //   (35 ms, the most it reports: page.js does not ask for it) then
        //   stands for how far the audio thread may be past it. With the
        //   due time up to 30 ms later every take-back came in time, 40 ms
        //   later 3 of 8 were too late (at the 18 to 35 ms it reported). Taken
        //   as currentTime less the latency, "heard" would be nearer the
        //   truth and the window 25 ms shorter, but the take-back would
        //   have only the reaction: it was too late for 1 of 12 stops with
        //   the due time 5 ms later and 3 of 4 at 15 ms, and Firefox's
        //   wake-ups were seen up to 40 ms late. So the window is the
        //   latency, the reaction and the output's lag behind currentTime:
        //   60 to 80 ms.
        // - WebKitGTK: the stamps cannot be believed, the latency given is
        //   3 ms, so "heard" is currentTime less 3 ms, yet GStreamer and the
        //   sound server hold 63 to 68 ms more (currentTime is 66 to 71 ms
        //   ahead of the output once a reading is under way). The window is
        //   3 ms and the reaction before that: 70 to 85 ms. The take-back
        //   came too late every time with the due time 20 ms later, and in
        //   time with it 10 ms later.
        m_seenLead = std::max(m_seenLead, rendered - heard);
        const double lead = std::max(latency, m_seenLead);
        const double end = Seconds(m_queued);
        // Seconds of sound still to come before the wait is over.
        const double left = m_waiting == Waiting::NextClip
            ? end - lead - std::chrono::duration<double>(m_reaction).count() - heard
            : end - heard;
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
