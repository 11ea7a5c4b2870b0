/*
 * Forks a child that runs the load program with its output silenced, then terminates and reaps it
 * on destruction.
 */
#include "busy_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kazune::test {

BusyMachine::BusyMachine()
{
    m_pid = fork();
    if (m_pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(KAZUNE_BUSY_MACHINE, KAZUNE_BUSY_MACHINE, static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers copied from the test
        // process.
        _exit(127);
    }
    // The compilers take a few seconds to bring the load up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

BusyMachine::~BusyMachine()
{
    // After a failed fork m_pid is -1, and kill(-1) would signal every process it may.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
}

} // namespace kazune::test
