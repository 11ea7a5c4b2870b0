/*
 * Keeps a log of a reader's callbacks so that a test can read it or wait on it. One mutex guards
 * both lists, so the callbacks may run on another thread than the test's, and the getters hand
 * back copies taken under it.
 */
#pragma once

#include "reader.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kazune::test {

// A ReaderClient that notes what it is told, in order.
class RecordingClient final : public ReaderClient {
public:
    struct Event {
        enum Kind { Finished, Ended } kind;
        std::uint64_t reading;
        bool operator==(const Event&) const = default;
    };

    void ReadingFinished(std::uint64_t reading) override { Add({ Event::Finished, reading }); }
    void ReaderEnded(std::uint64_t reading) override { Add({ Event::Ended, reading }); }
    void SoundChanged(std::uint64_t, bool playing) override
    {
        std::lock_guard lock(m_mutex);
        m_sound.push_back(playing);
    }

    // What SoundChanged said, in order.
    std::vector<bool> Sound()
    {
        std::lock_guard lock(m_mutex);
        return m_sound;
    }

    std::vector<Event> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // The whole list is searched on each wake, so an end noted before the call returns true at
    // once; false means the timeout passed without it.
    bool WaitForEnd(std::uint64_t reading, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const auto& event : m_events) {
                if (event.kind == Event::Ended && event.reading == reading)
                    return true;
            }
            return false;
        });
    }

private:
    void Add(Event event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }
        // Notified after the lock is released, so that a woken waiter need not block on it again.
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<bool> m_sound;
};

} // namespace kazune::test
