#pragma once

namespace kazune {

// The program: start-up, the modal dialog, exit.
class CKAZUNEApp {
public:
    // Runs the program; its exit code: 0 once the window is closed, 128 and
    // the signal's number when a terminating signal ended it.
    int Run(int argc, char** argv);

private:
    bool InitInstance();

    int m_signal = 0;
};

} // namespace kazune
