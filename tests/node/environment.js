// Gives a test program Node's environment, as a native program has its
// own: Emscripten otherwise makes one up (KAZUNE_SEED replays a random
// drill).
Module['preRun'] = Module['preRun'] || [];
Module['preRun'].push(function () {
    Object.assign(ENV, process.env);
    // The program's output always counts as a terminal: without TERM,
    // GoogleTest colours it only when it goes to one.
    if (!process.stdout.isTTY)
        delete ENV['TERM'];
});
