#pragma once

#include <sys/types.h>

namespace kazune {

// How the thread that drives a reading is scheduled.
enum class Scheduling {
    Normal, // as it was: nothing more could be had
    HighPriority, // a lower nice level
    Realtime, // SCHED_FIFO
};

const char* Describe(Scheduling scheduling);

// Raises the scheduling of the calling thread for as long as the object
// lives, as desktop audio clients do for the threads that feed a sound
// server: a thread that queues the next clip a few milliseconds before it is
// due must not wait behind a compiler for the core. In order:
// 1. SCHED_FIFO set directly, where the process may (root, or an
//    RLIMIT_RTPRIO that allows it, as audio groups often have);
// 2. SCHED_FIFO granted by RealtimeKit over the system bus, which desktops
//    run for this, its time limit set first as it requires;
// 3. a nice level granted by RealtimeKit, or set directly where allowed.
// Anything refused falls back quietly to the next, and at worst the thread
// stays as it was. The thread never spins while raised: each wait blocks in
// poll(), and the CPU time it may take without blocking is limited as
// RealtimeKit requires. Children started from it do not inherit the raise.
//
// The destructor gives the thread back its scheduling; it may run on another
// thread, and acts on the one that was raised.
class RaisedScheduling {
public:
    RaisedScheduling();
    ~RaisedScheduling();
    RaisedScheduling(const RaisedScheduling&) = delete;
    RaisedScheduling& operator=(const RaisedScheduling&) = delete;

    Scheduling Granted() const { return m_granted; }

    // The real-time priority asked for: above every ordinary thread, and
    // below a sound server's own threads (PipeWire's run at 88, RealtimeKit
    // grants at most 20 by default, the PulseAudio daemon takes 5).
    static constexpr int kPriority = 5;
    // The nice level asked for where real time is refused: that of the
    // PulseAudio daemon and of PipeWire's main threads.
    static constexpr int kNiceLevel = -11;

private:
    pid_t m_thread;
    int m_policy = 0;
    int m_priority = 0;
    int m_nice = 0;
    Scheduling m_granted = Scheduling::Normal;
    bool m_raised = false; // this object changed the thread's scheduling
};

} // namespace kazune
