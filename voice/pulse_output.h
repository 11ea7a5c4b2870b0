#pragma once

#include "audio_output.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace kazune {

// An AudioOutput on the PulseAudio client library, which PulseAudio and
// PipeWire desktops both serve. It drives its own main loop on the calling
// thread, so every wait has a deadline: the time the queued audio needs to be
// heard plus a small margin. A server that is missing, hangs or goes away
// fails the output instead of blocking it.
class PulseOutput final : public AudioOutput {
public:
    PulseOutput();
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    bool WaitUntilLeft(std::chrono::microseconds left) override;
    bool Drain() override;
    void Abort() override;

    // How much later than the queued audio's end a wait gives up.
    static constexpr std::chrono::milliseconds kMargin { 250 };

private:
    using Clock = std::chrono::steady_clock;

    template <typename Done> bool RunUntil(Done done, Clock::time_point deadline);
    bool Sleep(Clock::duration duration);
    bool Iterate(Clock::time_point deadline);
    bool Fail(const std::string& why);
    bool Failed() const;
    bool UpdateTiming();
    void Close();

    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);

    pa_mainloop* m_mainloop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    bool m_failed = false;
    std::uint64_t m_written = 0; // bytes written to the stream
    // When everything written so far will have been heard, at the latest.
    Clock::time_point m_queueEnd;

    // Abort may come from another thread; the mutex keeps the main loop alive
    // while it is woken.
    std::atomic<bool> m_aborted { false };
    std::mutex m_wakeMutex;
};

// Says once per run, on standard error, that sound output is unavailable.
void ReportSoundUnavailable(const std::string& why);

} // namespace kazune
