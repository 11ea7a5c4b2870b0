#pragma once

namespace kazune {

// The program: start-up, the modal dialog, exit.
class CKAZUNEApp {
public:
    // Runs the program; its exit code.
    int Run(int argc, char** argv);

private:
    bool InitInstance();
};

} // namespace kazune
