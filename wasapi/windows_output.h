#pragma once

#include "audio_output.h"
#include "server_model.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct IAudioClient;
struct IAudioRenderClient;

namespace kazune {

// An AudioOutput on WASAPI in shared mode. The program keeps each clip in a
// queue of its own and hands it to the audio engine's buffer as the engine
// takes it out, so what is in the engine's hands is never more than the
// buffer. How far the engine has read (what was handed over, less the
// buffer's padding) is what a ServerModel observes; the model says when the
// next clip is due and when the output has made no progress for too long.
//
// Open, Write, WaitForNextClip, Drain and the destructor come from one
// thread, which the output joins to the multithreaded COM apartment and, while
// it is open, schedules as Windows audio programs schedule theirs; Abort
// may come from any thread and only wakes it: every wait looks at the flag
// at once and cuts the sound. Every wait, the drain's included, fails when the
// engine takes nothing for kNoProgressTimeout: a sound server that went away
// leaves the padding standing still, with no error.
class WindowsOutput final : public BlockingOutput {
public:
    // How the driving thread is scheduled from Open until the output closes.
    enum class Scheduling {
        // The Multimedia Class Scheduler's "Audio" task; where it is missing
        // or refuses, the time-critical thread priority.
        Audio,
        // The time-critical thread priority alone.
        ThreadPriority,
        // As the thread was.
        Unchanged,
    };

    explicit WindowsOutput(Scheduling scheduling = Scheduling::Audio);
    ~WindowsOutput() override;
    WindowsOutput(const WindowsOutput&) = delete;
    WindowsOutput& operator=(const WindowsOutput&) = delete;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    bool WaitForNextClip(std::chrono::microseconds reaction) override;
    bool Drain() override;
    void Abort() override;

    static constexpr std::chrono::seconds kNoProgressTimeout { 5 };
    // The engine's buffer asked for: what the engine may hold ahead of the
    // sound. The stop window does not grow with it: the next clip is only
    // handed over when it is due.
    static constexpr std::chrono::milliseconds kBufferDuration { 100 };
    // How often the engine takes audio from the buffer: the steps in which
    // its padding moves.
    std::chrono::microseconds DevicePeriod() const { return m_devicePeriod; }

    // What the driving thread was given when the output opened.
    Scheduling Scheduled() const { return m_scheduled; }

    const ServerModel& Model() const { return m_model; }
    // How much was still to be heard when WaitForNextClip last returned.
    std::chrono::microseconds LastStopWindow() const { return m_lastStopWindow; }

    // How the driving thread kept time in the last WaitForNextClip.
    struct WaitTiming {
        // From the moment the next clip was due until the wait returned.
        std::chrono::microseconds late { 0 };
        // The most that one of the wait's sleeps overran the time it was
        // to wake at.
        std::chrono::microseconds oversleep { 0 };
    };
    const WaitTiming& LastWait() const { return m_lastWait; }

    // How close the engine's buffer came to running dry at the joins: for
    // every clip written after a wait, what the engine still held then, and
    // how long after the clip was due it was written. Held plus late is what
    // the output left itself when the clip was due, whatever the machine did
    // to its thread meanwhile; a buffer held at nothing has played out, and
    // the engine fills what it lacks with silence.
    struct Join {
        std::chrono::microseconds held { 0 };
        std::chrono::microseconds late { 0 };
    };
    const std::vector<Join>& Joins() const { return m_joins; }

private:
    using Clock = std::chrono::steady_clock;

    bool Fail();
    // Whether the output has failed or was aborted; the first time it sees
    // an abort, cuts the sound.
    bool Failed();
    // Asks the engine how much it still holds, tells the model, and hands
    // the engine what fits of the queue.
    bool Look();
    bool Feed(std::uint32_t padding);
    // Sleeps until `until` or an abort, whichever comes first.
    void Sleep(ServerModel::Time until);
    static ServerModel::Time Now();
    void RaiseScheduling();
    void RestoreScheduling();
    void Close();

    ServerModel m_model;
    Scheduling m_scheduling;
    Scheduling m_scheduled = Scheduling::Unchanged;
    HANDLE m_audioTask = nullptr; // the Multimedia Class Scheduler's, while joined
    int m_priorityBefore = THREAD_PRIORITY_NORMAL; // while raised
    bool m_comJoined = false;
    bool m_timerPeriod = false;
    bool m_failed = false;
    bool m_started = false;
    std::uint32_t m_bufferFrames = 0;
    std::uint32_t m_padding = 0; // frames the engine holds, as of the last look or hand-over
    std::chrono::microseconds m_engineLatency { 0 };
    std::chrono::microseconds m_devicePeriod { 10'000 };
    std::uint64_t m_handedOver = 0; // bytes given to the engine in all
    std::vector<std::byte> m_queue; // bytes not yet given to the engine
    std::size_t m_queueStart = 0;
    std::chrono::microseconds m_lastStopWindow { 0 };
    WaitTiming m_lastWait;
    std::optional<ServerModel::Time> m_dueAt; // when the clip about to be written was due
    std::vector<Join> m_joins;

    IAudioRenderClient* m_render = nullptr;
    IAudioClient* m_client = nullptr;
    bool m_cut = false; // stopped and reset after an abort
    bool m_unresponsive = false; // failed for want of progress
    std::atomic<bool> m_aborted { false };
    HANDLE m_wake = nullptr; // set by Abort to end any wait
};

std::unique_ptr<AudioOutput> MakeWindowsOutput();

} // namespace kazune
