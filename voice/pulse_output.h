#pragma once

#include "audio_output.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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
// PipeWire desktops both serve. A failure is said on standard error in one
// line, once for each loss of sound. It drives its own main loop on the calling
// thread, so no wait is unbounded: a wait fails when the server goes away,
// refuses, or neither answers nor takes any audio for kNoProgressTimeout. A
// device that is slow to wake only delays the sound.
class PulseOutput final : public AudioOutput {
public:
    PulseOutput();
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    // Returns once what is queued has at most `left` plus the server's read
    // block still unread: the server takes audio from the stream in whole
    // blocks (a PipeWire graph's quantum, a PulseAudio sink's request size),
    // so at a join it must find a whole block queued or it plays silence.
    bool WaitUntilLeft(std::chrono::microseconds left) override;
    bool Drain() override;
    void Abort() override;

    // The longest time a server may take neither to answer nor to take any
    // audio before the output counts as failed. A sink that was suspended
    // wakes well within it, even over Bluetooth.
    static constexpr std::chrono::seconds kNoProgressTimeout { 5 };

    // The server's read block as seen so far.
    std::chrono::microseconds ReadBlock() const;
    // How much was still to be heard when WaitUntilLeft last returned: the
    // unread audio and the sink's own latency.
    std::chrono::microseconds LastWindow() const { return m_lastWindow; }

private:
    using Clock = std::chrono::steady_clock;

    template <typename Done> bool RunUntil(Done done, Clock::time_point deadline, SoundFault fault);
    template <typename Done> bool RunFor(Done done, Clock::duration duration);
    bool Sleep(Clock::duration duration);
    bool Iterate(Clock::time_point deadline);
    bool Fail(SoundFault fault, const std::string& detail = {});
    bool Failed() const;
    bool UpdateTiming();
    void NoteReadIndex(std::int64_t readIndex);
    void Close();

    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);

    pa_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_ready = false; // the context has been ready once
    bool m_failed = false;
    std::uint64_t m_written = 0; // bytes written to the stream
    std::uint64_t m_lastWrite = 0; // bytes in the most recent write

    // What the server has taken, and when that was last seen to grow.
    std::int64_t m_readIndex = 0;
    Clock::time_point m_readSeenAt;
    Clock::time_point m_progressAt;
    std::uint64_t m_lastRead = 0; // bytes taken by the latest read seen
    std::uint64_t m_readBlock = 0; // bytes
    std::chrono::microseconds m_lastWindow { 0 };

    // Abort may come from another thread; the mutex keeps the main loop alive
    // while it is woken.
    std::atomic<bool> m_aborted { false };
    std::mutex m_wakeMutex;
};

} // namespace kazune
