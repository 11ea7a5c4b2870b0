#pragma once

#include "audio_output.h"
#include "reading_order.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kazune::test {

// What a fake output was asked to do, on a virtual clock that runs only when
// the reader waits: a reading takes no real time at all.
struct FakeLog {
    std::mutex mutex;
    std::vector<ClipId> written;
    std::vector<std::chrono::microseconds> writtenAt;
    // Silence between the end of one clip and the start of the next.
    std::vector<std::chrono::microseconds> gaps;
    int stopPoints = 0;
    int drains = 0;
    int opens = 0;
    bool aborted = false;
};

// Holds a reader at its stop points until the test lets it on: the reading
// then stays in progress for as long as the test needs.
class ReadingGate {
public:
    // Lets the reader past `count` more stop points.
    void Allow(int count);
    // Lets it past every stop point from now on.
    void Open();
    // Whether a reader waits at the gate and may not pass yet.
    bool Waiting();
    // Called by the reader at a stop point; returns once allowed, or after ten
    // seconds so that a broken test cannot hang.
    void Pass();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_allowed = 0;
    bool m_open = false;
    bool m_waiting = false;
};

class FakeOutput final : public BlockingOutput {
public:
    struct Options {
        bool openFails = false;
        // The output fails once this many clips have been written.
        int failAfterWrites = -1;
        // Every drain fails, as when the device stops before it has played
        // what it took.
        bool drainFails = false;
        // Called at every wait, that is at every stop point, with the number
        // of clips written so far; on the reader's thread.
        std::function<void(int written)> onStopPoint;
        // Whether a stop can still end the reading after the clips written
        // so far (StopAfterWritten), given how many: by default always.
        std::function<bool(int written)> canStopAfter;
        // Called when the output is cut off, on the thread that cuts it.
        std::function<void()> onAbort;
        // Called when the reader is done with the output.
        std::function<void()> onClosed;
    };

    FakeOutput(std::shared_ptr<FakeLog> log, Options options);
    ~FakeOutput() override;

    bool Open() override;
    bool Write(std::span<const std::byte> pcm) override;
    bool StopAfterWritten() override;
    bool WaitForNextClip(std::chrono::microseconds reaction) override;
    bool Drain() override;
    void Abort() override;

private:
    std::shared_ptr<FakeLog> m_log;
    Options m_options;
    bool m_failed = false;
    std::chrono::microseconds m_now { 0 };
    std::chrono::microseconds m_queueEnd { 0 };
};

} // namespace kazune::test
