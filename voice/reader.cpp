#include "reader.h"

#include "clip_bank.h"
#include "reading_order.h"

namespace kazune {

std::atomic<int> g_bReading { 0 };
std::unique_ptr<ReaderThread> g_pReaderThread;

namespace {

std::atomic<int> s_running { 0 };
std::atomic<int> s_mostAtOnce { 0 };

// Counts a running reader for as long as it lives.
class RunningReader {
public:
    RunningReader()
    {
        const int now = ++s_running;
        int most = s_mostAtOnce.load();
        while (now > most && !s_mostAtOnce.compare_exchange_weak(most, now)) { }
    }
    ~RunningReader() { --s_running; }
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

ReadingOutcome ReadProblem(const Problem& problem, AudioOutput& output, const std::atomic<bool>& cutOff)
{
    const auto ended = [&cutOff](ReadingEnd end, bool soundFailed) {
        return cutOff ? ReadingOutcome { ReadingEnd::CutOff, false } : ReadingOutcome { end, soundFailed };
    };
    const std::vector<ReadingStep> order = ReadingOrder(problem);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ReadingStep& step = order[i];
        // Queued behind the clip still playing, so the two join with nothing
        // between them; the clip after it is queued ahead where it can be
        // taken back, so that a wake-up after the stop point costs nothing.
        if (const auto clip = FindClip(step.clip)) {
            const auto next = i + 1 < order.size() ? FindClip(order[i + 1].clip) : std::nullopt;
            if (!output.Write(clip->pcm) || (next && !output.WriteAhead(next->pcm))
                || !output.WaitForNextClip(kReactionTime))
                return ended(ReadingEnd::SoundLost, true);
        }
        if (cutOff)
            return ended(ReadingEnd::CutOff, false);
        // The stop point: the next clip is due.
        if (step.stopAfter && g_bReading.load() == 0)
            return ended(ReadingEnd::Stopped, !output.Drain());
    }
    // The closing phrase is always heard to its end.
    if (!output.Drain())
        return ended(ReadingEnd::SoundLost, true);
    return ended(ReadingEnd::Finished, false);
}

ReaderThread::ReaderThread(
    std::uint64_t reading, const Problem& problem, ReaderClient& client, OutputFactory makeOutput)
    : m_reading(reading)
    , m_problem(problem)
    , m_client(client)
    , m_makeOutput(std::move(makeOutput))
{
    // Started last, once every member the thread uses is in place.
    m_thread = std::thread(ReaderThreadProc, this);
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
        output->WhenHeard([reader] { reader->m_client.SoundChanged(reader->m_reading, true); });
        {
            std::lock_guard lock(reader->m_outputMutex);
            reader->m_output = output.get();
        }
        if (!reader->m_cutOff) {
            if (output->Open())
                outcome = ReadProblem(reader->m_problem, *output, reader->m_cutOff);
            else if (!reader->m_cutOff)
                outcome = { ReadingEnd::SoundLost, true };
            if (outcome.soundFailed)
                reader->m_client.SoundChanged(reader->m_reading, false);
        }
        std::lock_guard lock(reader->m_outputMutex);
        reader->m_output = nullptr;
        // The output closes here: whatever is still queued is dropped.
    }
    if (CountsAsRead(outcome.end))
        reader->m_client.ReadingFinished(reader->m_reading);
    reader->m_client.ReaderEnded(reader->m_reading);
}

} // namespace kazune
