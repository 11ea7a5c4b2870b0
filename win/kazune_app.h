#pragma once

namespace kazune {

// The program: start-up, the modal dialog, and the end once it closes.
class CKAZUNEApp {
public:
    // Initialises the common controls, runs the dialog modally and returns
    // false when it closes: the program then ends.
    bool InitInstance();
};

} // namespace kazune
