#!/usr/bin/env bash
# Installs what is missing, builds Kazune and runs every test: the whole suite,
# then the reader's tests again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh test

echo "== Build and test"
tools/build.sh build
ctest --test-dir build --output-on-failure --timeout 300

echo "== ThreadSanitizer: the reader"
tools/build.sh build-tsan -DKAZUNE_SANITIZE=thread
# Unnamed mutexes and the like of uninstrumented libraries are not ours to judge.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure --timeout 300 -R '^Reader'
