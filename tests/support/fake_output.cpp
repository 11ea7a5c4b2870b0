/*
 * Imitates an audio device on a virtual clock and records the calls in a shared log. Write pushes
 * the end of the queued audio further out, while waiting and draining move the clock towards it. A
 * failure or an abort makes later writes, waits and drains return false. ReadingGate is separate:
 * it blocks a real thread until the test grants a pass.
 */
#include "fake_output.h"

#include "clip_bank.h"
#include "wave.h"

#include <algorithm>

namespace kazune::test {

namespace {

// Compares addresses, not contents: only the clip bank's own buffer is recognised, and a copy of
// the samples gives 0.
ClipId ClipOf(std::span<const std::byte> pcm)
{
    for (ClipId clip : AllClips()) {
        const auto samples = FindClip(clip);
        if (samples && samples->pcm.data() == pcm.data())
            return clip;
    }
    return 0;
}

} // namespace

FakeOutput::FakeOutput(std::shared_ptr<FakeLog> log, Options options)
    : m_log(std::move(log))
    , m_options(std::move(options))
{
}

FakeOutput::~FakeOutput()
{
    if (m_options.onClosed)
        m_options.onClosed();
}

bool FakeOutput::Open()
{
    std::lock_guard lock(m_log->mutex);
    ++m_log->opens;
    m_failed = m_options.openFails;
    return !m_failed;
}

bool FakeOutput::Write(std::span<const std::byte> pcm)
{
    std::lock_guard lock(m_log->mutex);
    // With failAfterWrites at 2, two writes succeed and the third fails; a negative value turns
    // this off.
    if (m_options.failAfterWrites >= 0 && static_cast<int>(m_log->written.size()) >= m_options.failAfterWrites)
        m_failed = true;
    if (m_failed || m_log->aborted)
        return false;
    // The first clip has none before it, so gaps holds one entry fewer than written.
    if (!m_log->written.empty())
        m_log->gaps.push_back(std::max(m_now - m_queueEnd, std::chrono::microseconds(0)));
    m_log->written.push_back(ClipOf(pcm));
    m_log->writtenAt.push_back(m_now);
    // A clip starts when the one before it ends, or now if the queue has run out: 200 ms written
    // at 300 ms with the queue ending at 400 ms moves the end to 600 ms.
    m_queueEnd = std::max(m_now, m_queueEnd) + PcmDuration(pcm.size());
    return true;
}

bool FakeOutput::StopAfterWritten()
{
    int written = 0;
    {
        std::lock_guard lock(m_log->mutex);
        written = static_cast<int>(m_log->written.size());
    }
    // Called with the mutex released, so the test's function can lock the log itself.
    return !m_options.canStopAfter || m_options.canStopAfter(written);
}

bool FakeOutput::WaitForNextClip(std::chrono::microseconds reaction)
{
    int written = 0;
    {
        std::lock_guard lock(m_log->mutex);
        if (m_failed || m_log->aborted)
            return false;
        // The clock stops short of the queue's end by the reaction time: an end of 400 ms and a
        // reaction of 100 ms give 300 ms. It never runs backwards.
        m_now = std::max(m_now, m_queueEnd - reaction);
        ++m_log->stopPoints;
        written = static_cast<int>(m_log->written.size());
    }
    // The virtual server has taken audio.
    NoteHeard();
    if (m_options.onStopPoint)
        m_options.onStopPoint(written);
    return true;
}

bool FakeOutput::Drain()
{
    std::lock_guard lock(m_log->mutex);
    if (m_options.drainFails)
        m_failed = true;
    if (m_failed || m_log->aborted)
        return false;
    m_now = std::max(m_now, m_queueEnd);
    ++m_log->drains;
    return true;
}

void FakeOutput::Abort()
{
    {
        std::lock_guard lock(m_log->mutex);
        m_log->aborted = true;
    }
    if (m_options.onAbort)
        m_options.onAbort();
}

void ReadingGate::Allow(int count)
{
    {
        std::lock_guard lock(m_mutex);
        m_allowed += count;
    }
    m_changed.notify_all();
}

void ReadingGate::Open()
{
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
    }
    m_changed.notify_all();
}

bool ReadingGate::Waiting()
{
    std::lock_guard lock(m_mutex);
    // m_waiting stays set until the reader wakes, so a pass already granted has to be ruled out
    // too.
    return m_waiting && !m_open && m_allowed == 0;
}

void ReadingGate::Pass()
{
    std::unique_lock lock(m_mutex);
    m_waiting = true;
    // The condition is tested before sleeping, so a pass granted before the reader arrives is not
    // lost.
    m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open || m_allowed > 0; });
    // After a timeout there may be no pass to use up, and the count must not go below zero.
    if (m_allowed > 0)
        --m_allowed;
    m_waiting = false;
}

} // namespace kazune::test
