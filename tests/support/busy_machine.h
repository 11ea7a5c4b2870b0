#pragma once

#include <sys/types.h>

namespace kazune::test {

// A machine as busy as one building software beside the program, for as
// long as the object lives: tests/support/busy_machine.sh, compilers on every
// core and a writer flushing large files to disk (a load of about four on
// two cores).
class BusyMachine {
public:
    BusyMachine();
    ~BusyMachine();
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

    bool Running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

} // namespace kazune::test
