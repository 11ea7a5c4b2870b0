#pragma once

#include "audio_output.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace kazune::test {

// The event loop of a thread that never blocks, as a browser's page has:
// work posted to it runs when the test turns the loop.
class EventLoop {
public:
    void Post(std::function<void()> work) { m_work.push_back(std::move(work)); }
    // Runs posted work, and work that work posts, until none is left.
    // Returns how much ran.
    int RunUntilIdle();
    // Runs the work posted first, if any.
    bool RunOne();
    bool Idle() const { return m_work.empty(); }

private:
    std::deque<std::function<void()>> m_work;
};

// A blocking output turned into one that cannot block: each wait is posted
// to the loop and ends when the loop runs it, as a browser's timers and
// sound events end them. Abort ends a wait under way at once; a wait asked for
// while another is under way takes its place.
class LoopedOutput final : public AudioOutput {
public:
    LoopedOutput(std::unique_ptr<BlockingOutput> inner, EventLoop& loop);
    ~LoopedOutput() override;

    bool Open() override { return m_inner->Open(); }
    bool Write(std::span<const std::byte> pcm) override { return m_inner->Write(pcm); }
    bool WriteAhead(std::span<const std::byte> pcm) override { return m_inner->WriteAhead(pcm); }
    bool StopAfterWritten() override { return m_inner->StopAfterWritten(); }
    void WhenNextClipDue(std::chrono::microseconds reaction, WaitDone done) override;
    void WhenDrained(WaitDone done) override;
    void Abort() override;

private:
    void Await(std::function<bool(BlockingOutput&)> wait, WaitDone done);

    std::unique_ptr<BlockingOutput> m_inner;
    EventLoop& m_loop;
    WaitDone m_waiting;
    // Which wait is under way: the one posted last.
    std::uint64_t m_waitNumber = 0;
    // Work posted for an output that has gone finds it gone.
    std::shared_ptr<LoopedOutput*> m_self;
};

} // namespace kazune::test
