#include "reader.h"

#include "clip_bank.h"
#include "reading_order.h"

namespace kazune {

std::atomic<int> g_bReading { 0 };
std::unique_ptr<Reader> g_pReaderThread;

namespace {

std::atomic<int> s_running { 0 };
std::atomic<int> s_mostAtOnce { 0 };

void CountStarted()
{
    const int now = ++s_running;
    int most = s_mostAtOnce.load();
    while (now > most && !s_mostAtOnce.compare_exchange_weak(most, now)) { }
}

void CountEnded()
{
    --s_running;
}

// Counts a running reader for as long as it lives.
class RunningReader {
public:
    RunningReader() { CountStarted(); }
    ~RunningReader() { CountEnded(); }
    RunningReader(const RunningReader&) = delete;
    RunningReader& operator=(const RunningReader&) = delete;
};

} // namespace

int ReadersRunning()
{
    return s_running.load();
}
int MostReadersAtOnce()
{
    return s_mostAtOnce.load();
}

Reading::Reading(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff, Ended ended)
    : m_order(ReadingOrder(problem))
    , m_output(output)
    , m_cutOff(cutOff)
    , m_ended(std::move(ended))
{
}

void Reading::Run()
{
    // A wait that ends while the loop runs (a blocking output's, at once) is
    // taken up by the loop; one that ends later starts it again.
    if (m_running)
        return;
    m_running = true;
    for (;;) {
        switch (m_phase) {
        case Phase::Queue:
            Queue();
            break;
        case Phase::WaitingForDue:
        case Phase::Draining: {
            if (!m_waitEnded) {
                m_running = false;
                return;
            }
            const bool ok = *std::exchange(m_waitEnded, std::nullopt);
            if (m_phase == Phase::WaitingForDue)
                Due(ok);
            else
                Drained(ok);
            break;
        }
        case Phase::Over: {
            m_running = false;
            auto ended = std::move(m_ended);
            ended(m_outcome);
            return;
        }
        }
    }
}

void Reading::Queue()
{
    if (m_step == m_order.size()) {
        // The closing phrase is always heard to its end.
        Drain(false);
        return;
    }
    // Queued behind the clip still playing, so the two join with nothing
    // between them; the clip after it is queued ahead where it can be taken
    // back, so that a wake-up after the stop point costs nothing.
    const auto clip = FindClip(m_order[m_step].clip);
    if (!clip) {
        Due(true);
        return;
    }
    const auto next = m_step + 1 < m_order.size() ? FindClip(m_order[m_step + 1].clip) : std::nullopt;
    if (!m_output.Write(clip->pcm) || (next && !m_output.WriteAhead(next->pcm))) {
        End(ReadingEnd::SoundLost, true);
        return;
    }
    // A stop seen already, too late for the output at the last stop point,
    // is taken here.
    if (StopHere())
        return;
    m_phase = Phase::WaitingForDue;
    m_output.WhenNextClipDue(kReactionTime, [this](bool ok) {
        m_waitEnded = ok;
        Run();
    });
}

void Reading::Due(bool ok)
{
    if (!ok) {
        End(ReadingEnd::SoundLost, true);
        return;
    }
    if (m_cutOff) {
        End(ReadingEnd::CutOff, false);
        return;
    }
    // The stop point: the next clip is due. A stop that came too late for
    // the output to end the reading here is taken at the next one.
    if (StopHere())
        return;
    ++m_step;
    m_phase = Phase::Queue;
}

bool Reading::StopHere()
{
    if (!m_order[m_step].stopAfter || g_bReading.load() != 0 || !m_output.StopAfterWritten())
        return false;
    Drain(true);
    return true;
}

void Reading::StopPressed()
{
    if (!m_running && m_phase == Phase::WaitingForDue && !m_waitEnded && !m_cutOff)
        StopHere();
}

void Reading::Drain(bool stopped)
{
    m_stopped = stopped;
    m_phase = Phase::Draining;
    m_output.WhenDrained([this](bool ok) {
        m_waitEnded = ok;
        Run();
    });
}

void Reading::Drained(bool ok)
{
    if (m_stopped)
        End(ReadingEnd::Stopped, !ok);
    else if (!ok)
        End(ReadingEnd::SoundLost, true);
    else
        End(ReadingEnd::Finished, false);
}

void Reading::End(ReadingEnd end, bool soundFailed)
{
    m_outcome = m_cutOff ? ReadingOutcome { ReadingEnd::CutOff, false } : ReadingOutcome { end, soundFailed };
    m_phase = Phase::Over;
}

ReadingOutcome ReadProblem(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff)
{
    std::optional<ReadingOutcome> outcome;
    Reading reading(problem, output, cutOff, [&outcome](ReadingOutcome ended) { outcome = ended; });
    // Every wait of a blocking output ends before it returns. One that does
    // not block has nothing to call it back on this thread: it is cut off,
    // which ends its wait.
    reading.Run();
    if (!outcome)
        output.Abort();
    return outcome.value_or(ReadingOutcome { ReadingEnd::SoundLost, true });
}

namespace {

// What a reader tells its client once its reading is over.
void Report(std::uint64_t reading, ReaderClient& client, const ReadingOutcome& outcome)
{
    if (outcome.soundFailed)
        client.SoundChanged(reading, false);
    if (CountsAsRead(outcome.end))
        client.ReadingFinished(reading);
    client.ReaderEnded(reading);
}

} // namespace

ReaderThread::ReaderThread(
    std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)
    : Reader(reading)
    , m_problem(problem)
    , m_client(client)
    , m_makeOutput(std::move(makeOutput))
{
    // Started last, once every member the thread uses is in place.
    m_thread = std::thread(ReaderThreadProc, this);
}

std::unique_ptr<Reader> ReaderThread::Start(
    std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)
{
    return std::make_unique<ReaderThread>(reading, problem, client, std::move(makeOutput));
}

ReaderThread::~ReaderThread()
{
    Join();
}

void ReaderThread::CutOff()
{
    m_cutOff = true;
    std::lock_guard lock(m_outputMutex);
    if (m_output)
        m_output->Abort();
}

void ReaderThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void ReaderThreadProc(ReaderThread* reader)
{
    const RunningReader running;
    ReadingOutcome outcome;
    {
        std::unique_ptr<AudioOutput> output = reader->m_makeOutput();
        output->WhenHeard([reader] { reader->m_client.SoundChanged(reader->Reading(), true); });
        {
            std::lock_guard lock(reader->m_outputMutex);
            reader->m_output = output.get();
        }
        if (!reader->m_cutOff) {
            if (output->Open())
                outcome = ReadProblem(reader->m_problem, *output, reader->m_cutOff);
            else if (!reader->m_cutOff)
                outcome = { ReadingEnd::SoundLost, true };
        }
        std::lock_guard lock(reader->m_outputMutex);
        reader->m_output = nullptr;
        // The output closes here: whatever is still queued is dropped.
    }
    Report(reader->Reading(), reader->m_client, outcome);
}

ReaderTask::ReaderTask(std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)
    : Reader(reading)
    , m_client(client)
    , m_output(makeOutput())
{
    CountStarted();
    m_output->WhenHeard([this] { m_client.SoundChanged(Reader::Reading(), true); });
    if (!m_output->Open()) {
        Ended({ ReadingEnd::SoundLost, true });
        return;
    }
    m_steps = std::make_unique<kazune::Reading>(
        problem, *m_output, m_cutOff, [this](ReadingOutcome outcome) { Ended(outcome); });
    m_steps->Run();
}

std::unique_ptr<Reader> ReaderTask::Start(
    std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)
{
    return std::make_unique<ReaderTask>(reading, problem, client, std::move(makeOutput));
}

ReaderTask::~ReaderTask()
{
    CutOff();
}

void ReaderTask::CutOff()
{
    if (m_over)
        return;
    m_cutOff = true;
    // The wait under way ends with false before Abort returns, and with it
    // the reading.
    m_output->Abort();
}

void ReaderTask::StopPressed()
{
    if (!m_over && m_steps)
        m_steps->StopPressed();
}

void ReaderTask::Ended(ReadingOutcome outcome)
{
    m_over = true;
    CountEnded();
    Report(Reader::Reading(), m_client, outcome);
}

} // namespace kazune
