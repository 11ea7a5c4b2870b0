#!/usr/bin/env bash
# Runs a WebAssembly test program under Node: tests/node/run.sh PROGRAM.js ARGS...
# Node 18 and later have a fetch() of their own, and Emscripten's loader then
# fetches the .wasm beside the program as a URL, which fails for a file path;
# without it the loader reads the file.
set -euo pipefail
exec node --no-experimental-fetch "$@"
