#pragma once

#include "audio_output.h"
#include "problem.h"
#include "reading_order.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kazune {

// 1 while a reading is in progress. The dialog sets it when it starts a
// reader and clears it to stop one; the end-of-reading update clears it when
// a reading ends by itself. The reader only reads it, afresh at every stop
// point.
extern std::atomic<int> g_bReading;

// How a reader tells the dialog what happened. The calls come on the
// reader's thread (a task's come on the event loop's, from the output's
// calls) and must only hand the work over to the dialog's; none may wait for
// it.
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

// A reading of `problem` on `output`, opened by the caller, one step at a
// time: the reader's rules, whether a thread of its own waits for the output
// or an event loop calls it back. Each clip is queued when the output says it
// is due; a clear g_bReading seen at a stop point queues nothing more and
// lets the playing clip finish, where the output can still stop there (else
// at the next stop point).
class Reading {
public:
    using Ended = std::function<void(ReadingOutcome)>;

    Reading(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff, Ended ended);
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // Goes as far as the output lets it without waiting: with an output
    // that blocks, to the reading's end; with one on an event loop, to the
    // first wait, the rest following from the output's calls. `ended` is
    // called once, as the reading's last act: it may destroy the reading.
    void Run();

    // The user has just stopped the reading (g_bReading is clear), on the
    // thread that runs it. Waiting for the next clip at a stop point, the
    // reading ends there now if the output can still stop there, rather
    // than at the due time: a wake-up that comes late then costs the stop
    // nothing. Otherwise it is taken at the next stop point where the
    // output can stop.
    void StopPressed();

private:
    enum class Phase { Queue, WaitingForDue, Draining, Over };

    // Each step of the loop: what it does in its phase.
    void Queue();
    void Due(bool ok);
    void Drain(bool stopped);
    void Drained(bool ok);
    void End(ReadingEnd end, bool soundFailed);
    // Drains, for a stop, where the clip of this step ends, if the step is a
    // stop point, a stop has been seen and the output can still stop there.
    bool StopHere();

    const std::vector<ReadingStep> m_order;
    AudioOutput& m_output;
    const std::atomic<bool>& m_cutOff;
    Ended m_ended;
    std::size_t m_step = 0;
    Phase m_phase = Phase::Queue;
    bool m_stopped = false; // the drain under way follows a stop
    bool m_running = false; // Run's loop is on the stack
    std::optional<bool> m_waitEnded; // how the wait under way ended, once it has
    ReadingOutcome m_outcome;
};

// Plays `problem`'s reading order on `output`, opened by the caller, on the
// calling thread, and returns how it ended: for an output that blocks.
ReadingOutcome ReadProblem(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff);

// A reading in progress, however it runs: started by the dialog, and owned
// by it until its end has been reported.
class Reader {
public:
    explicit Reader(std::uint64_t reading)
        : m_number(reading)
    {
    }
    virtual ~Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t Reading() const { return m_number; }

    // Ends the reading at once, mid-clip: for a dialog that is going away.
    virtual void CutOff() = 0;

    // The user has stopped the reading: called on the dialog's thread once
    // g_bReading is clear. A reader on a thread of its own sees the stop at
    // the next stop point's due time, and does nothing here.
    virtual void StopPressed() { }

    // Returns once the reader has ended: at once after ReaderEnded or a cut
    // off.
    virtual void Join() = 0;

private:
    const std::uint64_t m_number;
};

// Starts reader number `reading` of `problem`, reporting to `client`, with
// an output from `makeOutput`.
using ReaderStarter = std::function<std::unique_ptr<Reader>(
    std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)>;

// One reading on a thread of its own, for outputs that block. The handle
// stays valid until the object is destroyed, which waits for the thread.
class ReaderThread final : public Reader {
public:
    ReaderThread(std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput);
    ~ReaderThread() override;

    static std::unique_ptr<Reader> Start(
        std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput);

    // Callable from any thread.
    void CutOff() override;
    // Waits for the thread to end.
    void Join() override;

private:
    friend void ReaderThreadProc(ReaderThread* reader);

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

// One reading with no thread of its own, for an output on the event loop of
// the thread that starts it (a browser's page): every step runs on that
// thread, from the output's calls, and so do the client's reports.
class ReaderTask final : public Reader {
public:
    ReaderTask(std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput);
    ~ReaderTask() override;

    static std::unique_ptr<Reader> Start(
        std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput);

    // Ends the reading before it returns: on the event loop's thread only.
    void CutOff() override;
    // The reading may end at once where the playing clip ends.
    void StopPressed() override;
    // Nothing to wait for: a task ends on the thread that would wait.
    void Join() override { }

private:
    void Ended(ReadingOutcome outcome);

    ReaderClient& m_client;
    // Both kept until the task goes: the reading may end inside a call of
    // the output's own.
    std::unique_ptr<AudioOutput> m_output;
    std::unique_ptr<kazune::Reading> m_steps;
    std::atomic<bool> m_cutOff { false };
    bool m_over = false;
};

// The reader most recently started; owned by the dialog.
extern std::unique_ptr<Reader> g_pReaderThread;

// How many readers run now, and the most that ever ran at once.
int ReadersRunning();
int MostReadersAtOnce();

} // namespace kazune
