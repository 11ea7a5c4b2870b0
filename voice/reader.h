#pragma once

#include "audio_output.h"
#include "problem.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kazune {

// 1 while a reading is in progress. The dialog sets it when it starts a
// reader and clears it to stop one; the end-of-reading update clears it when
// a reading ends by itself. The reader only reads it, afresh at every stop
// point.
extern std::atomic<int> g_bReading;

// How a reader tells the dialog what happened. Both calls come on the
// reader's thread and must only hand the work over to the dialog's thread;
// neither may wait for it.
class ReaderClient {
public:
    virtual ~ReaderClient() = default;
    // The closing phrase has been heard: the end-of-reading update for
    // `reading`, to be applied on the dialog's thread.
    virtual void ReadingFinished(std::uint64_t reading) = 0;
    // The reader of `reading` is done (finished, stopped or cut off) and
    // its thread can be joined without waiting.
    virtual void ReaderEnded(std::uint64_t reading) = 0;
    // Whether the sound of `reading` is heard: true once the server takes
    // its audio (an open stream is not enough), false when its output
    // could not be opened or failed at any point, the drain after a stop
    // included. Comes before ReadingFinished and ReaderEnded, at most once
    // each way.
    virtual void SoundChanged(std::uint64_t reading, bool playing)
    {
        static_cast<void>(reading);
        static_cast<void>(playing);
    }
};

using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// The time the reader has to queue the next clip once the output says it is
// due. The stop window, what is still to be heard of a clip when its stop
// point passes, is this, the rest of the server's last block and the sink's
// latency.
constexpr std::chrono::microseconds kReactionTime { 20'000 };

// How a reading ended. Finished: heard to its end. Stopped: the user stopped
// it at a stop point. CutOff: the dialog went away. SoundLost: the output
// failed part-way; the reading ends there rather than running on in silence.
enum class ReadingEnd { Finished, Stopped, CutOff, SoundLost };

// A reading heard to its end counts as read, and so does one whose sound
// broke off: the dialog then offers to hear it again.
constexpr bool CountsAsRead(ReadingEnd end)
{
    return end == ReadingEnd::Finished || end == ReadingEnd::SoundLost;
}

struct ReadingOutcome {
    ReadingEnd end = ReadingEnd::CutOff;
    // The sound failed, whether or not the reading went on: a stopped
    // reading whose last clip could not be heard out is still Stopped.
    bool soundFailed = false;
};

// Plays `problem`'s reading order on `output`, opened by the caller. Each
// clip is queued when the output says it is due; a clear g_bReading seen at
// a stop point queues nothing more and lets the playing clip finish.
ReadingOutcome ReadProblem(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff);

// One reading on a thread of its own. The handle stays valid until the
// object is destroyed, which waits for the thread.
class ReaderThread {
public:
    ReaderThread(std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput);
    ~ReaderThread();
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    std::uint64_t Reading() const { return m_reading; }

    // Ends the reading at once, mid-clip: for a dialog that is going away.
    // Callable from any thread.
    void CutOff();

    // Waits for the thread to end. After ReaderEnded it returns at once.
    void Join();

private:
    friend void ReaderThreadProc(ReaderThread* reader);

    const std::uint64_t m_reading;
    const Problem m_problem;
    ReaderClient& m_client;
    OutputFactory m_makeOutput;

    std::atomic<bool> m_cutOff { false };
    std::mutex m_outputMutex; // guards m_output against CutOff from another thread
    AudioOutput* m_output = nullptr;
    std::thread m_thread;
};

// The thread procedure of a reader: reads its problem, reports, ends.
void ReaderThreadProc(ReaderThread* reader);

// The reader most recently started; owned by the dialog.
extern std::unique_ptr<ReaderThread> g_pReaderThread;

// How many readers run now, and the most that ever ran at once.
int ReadersRunning();
int MostReadersAtOnce();

} // namespace kazune
