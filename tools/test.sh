#!/usr/bin/env bash
# Installs what is missing, builds Kazune and runs every test: the whole suite,
# the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the reader's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build test

echo "== Build and test"
tools/build.sh build
ctest --test-dir build --output-on-failure --timeout 300 -j2

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: everything"
tools/build.sh build-asan -DKAZUNE_SANITIZE=address
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" \
    ctest --test-dir build-asan --output-on-failure --timeout 300 -j2

echo "== ThreadSanitizer: the reader"
tools/build.sh build-tsan -DKAZUNE_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure --timeout 300 -R '^Reader'
