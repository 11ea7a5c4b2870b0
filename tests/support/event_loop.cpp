/*
 * Runs callbacks one by one in the order posted, and turns blocking waits into such callbacks.
 * Await keeps the caller's callback and posts the wait; when the loop reaches it, the wait runs on
 * the inner output and its result goes to the callback. A newer wait, an Abort or destruction
 * before then makes the posted work do nothing.
 */
#include "event_loop.h"

#include <stdexcept>
#include <utility>

namespace kazune::test {

int EventLoop::RunUntilIdle()
{
    int ran = 0;
    while (!m_work.empty()) {
        // A loop that never runs dry is a reading that never ends.
        if (++ran > 100'000)
            throw std::runtime_error("the event loop never ran dry");
        // Taken off the queue before it runs, because the work may post more.
        auto work = std::move(m_work.front());
        m_work.pop_front();
        work();
    }
    return ran;
}

bool EventLoop::RunOne()
{
    if (m_work.empty())
        return false;
    auto work = std::move(m_work.front());
    m_work.pop_front();
    work();
    return true;
}

LoopedOutput::LoopedOutput(std::unique_ptr<BlockingOutput> inner, EventLoop& loop)
    : m_inner(std::move(inner))
    , m_loop(loop)
    , m_self(std::make_shared<LoopedOutput*>(this))
{
    m_inner->WhenHeard([this] { NoteHeard(); });
}

LoopedOutput::~LoopedOutput()
{
    *m_self = nullptr;
}

void LoopedOutput::WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done)
{
    Await([reaction](BlockingOutput& output) { return output.WaitForNextClip(reaction); }, std::move(done));
}

void LoopedOutput::WhenDrained(WaitDone done)
{
    Await([](BlockingOutput& output) { return output.Drain(); }, std::move(done));
}

void LoopedOutput::Await(std::function<bool(BlockingOutput&)> wait, WaitDone done)
{
    // A callback still held here is dropped uncalled. If wait 2 is asked for before the loop runs
    // wait 1, the work numbered 1 finds m_waitNumber at 2 and returns.
    m_waiting = std::move(done);
    m_loop.Post([self = std::weak_ptr(m_self), wait = std::move(wait), number = ++m_waitNumber] {
        const auto alive = self.lock();
        LoopedOutput* output = alive ? *alive : nullptr;
        if (!output || !output->m_waiting || output->m_waitNumber != number)
            return;
        // Emptied first, so that the callback can ask for the next wait and an Abort during this
        // one cannot end it twice.
        auto ended = std::exchange(output->m_waiting, nullptr);
        ended(wait(*output->m_inner));
    });
}

void LoopedOutput::Abort()
{
    m_inner->Abort();
    if (auto ended = std::exchange(m_waiting, nullptr))
        ended(false);
}

} // namespace kazune::test
