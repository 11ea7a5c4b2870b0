#pragma once

#include "audio_output.h"
#include "reading_order.h"
#include "realtime.h"
#include "server_model.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace kazune {

// Why sound output failed, as the user is told.
enum class SoundFault {
    CannotConnect, // no server, or it refused the connection or the stream
    ServerGone, // the connection broke after it was made
    DeviceGone, // the stream was ended by the server, e.g. its sink was removed
    NoAnswer, // the server stopped answering requests
    NoAudioTaken, // the server answers but plays nothing of what it was given
};

// An AudioOutput on the PulseAudio client library, which PulseAudio and
// PipeWire desktops both serve. It only turns libpulse into what a
// ServerModel observes and does what the model says: when the next clip is
// due, and when the output has made no progress for too long. A failure is
// said on standard error in one line, once for each loss of sound; the next
// one is said again once sound is heard. It drives its own main loop on the
// calling thread, so no wait is unbounded: every wait, the drain's included,
// fails when the server goes away, refuses, or makes no progress for
// kNoProgressTimeout. A device that is slow to wake only delays the sound.
class PulseOutput final : public BlockingOutput {
public:
    PulseOutput();
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    bool WriteAhead(std::span<const std::byte> pcm) override;
    bool WaitForNextClip(std::chrono::microseconds reaction) override;
    bool Drain() override;
    void Abort() override;

    // The longest time a server may make no progress (neither take audio
    // nor confirm a drain, nor answer at all) before the output counts as
    // failed. A sink that was suspended wakes well within it, even over
    // Bluetooth.
    static constexpr std::chrono::seconds kNoProgressTimeout { 5 };

    // What the output knows of the server.
    const ServerModel& Model() const { return m_model; }
    ServerModel& Model() { return m_model; }
    // How much was still to be heard when WaitForNextClip last returned:
    // the stop window at that join.
    std::chrono::microseconds LastStopWindow() const { return m_lastStopWindow; }
    // When the clip after that join was due, on the steady clock: a clip
    // queued later than this misses the server's read.
    std::chrono::steady_clock::time_point LastDue() const { return ClockTime(m_lastDue); }
    // How the thread that opened the output is scheduled while it is open.
    Scheduling SchedulingGranted() const { return m_scheduling ? m_scheduling->Granted() : Scheduling::Normal; }

private:
    using Clock = std::chrono::steady_clock;

    template <typename Done> bool RunUntil(Done done, Clock::time_point deadline, SoundFault fault);
    template <typename Done> bool RunFor(Done done, Clock::time_point until);
    bool Iterate(Clock::time_point deadline);
    bool Fail(SoundFault fault, const std::string& detail = {});
    bool Failed() const;
    // Asks the server how far it has read, and tells the model.
    bool Look();
    // Puts the clip that was queued ahead under way where the reading goes
    // on, or takes it back.
    void ConfirmAhead();
    bool TakeBackAhead();
    bool WriteToStream(std::span<const std::byte> pcm, std::int64_t offset, int seek);
    Clock::time_point FailsAt() const;
    static ServerModel::Time Now();
    static Clock::time_point ClockTime(ServerModel::Time time);
    void Close();

    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);

    pa_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_ready = false; // the context has been ready once
    bool m_failed = false;
    std::uint64_t m_written = 0; // bytes written to the stream
    // The clip queued ahead, until it is confirmed or taken back.
    std::span<const std::byte> m_ahead;
    ServerModel m_model;
    std::chrono::microseconds m_lastStopWindow { 0 };
    ServerModel::Time m_lastDue { 0 };
    // Raised from Open until the output closes.
    std::optional<RaisedScheduling> m_scheduling;

    // Abort may come from another thread; the mutex keeps the main loop alive
    // while it is woken.
    std::atomic<bool> m_aborted { false };
    std::mutex m_wakeMutex;
};

// The output every reading on Linux gets unless told otherwise.
std::unique_ptr<AudioOutput> MakePulseOutput();

// Plays one built-in clip through PulseAudio and returns once it has been
// heard to its end. Without sound output, or for a clip that is missing or
// malformed, it returns at once.
void PlayClip(ClipId clip);

} // namespace kazune
