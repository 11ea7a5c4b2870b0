#!/usr/bin/env bash
# Installs what is missing, builds Kazune with warnings as errors and runs
# every test: the whole suite, the whole suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the reader's, the server model's and the
# session's tests under ThreadSanitizer, the Windows program, cross-built,
# under Wine, the platform-free tests compiled to WebAssembly under Node, and
# the browser page in Chromium, Firefox ESR and WebKitGTK, and its zip.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build test windows web

# Runs the tests of a build folder: those labelled realtime one at a time
# and with a second try (see tests/CMakeLists.txt), the others in parallel.
run_tests() {
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j2 -LE realtime "$@"
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -L realtime --repeat until-pass:2 "$@"
}

echo "== Build and test"
tools/build.sh build -DKAZUNE_WERROR=ON
run_tests build

# A lowered quantum costs what a plain player loses in the same run, give
# or take one block; a build beside the reading costs nothing; and a graph
# at 512 frames, which drops whole blocks itself when the machine is slow,
# still plays a reading without a gap: real-time behaviour that a
# sanitizer's slowed processes do not stand for. They run in the plain build
# only.
yardstick='PipeWireTest.AQuantumLoweredMidReadingLosesNoMoreThanAPlainPlayer|OnABusyMachine|ARecordedReadingIsItsOrderWithNoGaps/PipeWireQuantum512'

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: everything else"
tools/build.sh build-asan -DKAZUNE_WERROR=ON -DKAZUNE_SANITIZE=address
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_tests build-asan -E "$yardstick"

echo "== ThreadSanitizer: the reader"
# The reader's own tests, on the fake output and on both sound servers. Qt's
# locks are futexes that ThreadSanitizer cannot see, so tests that go through
# Qt's event queue from two threads would report races that are not there.
tools/build.sh build-tsan -DKAZUNE_WERROR=ON -DKAZUNE_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_tests build-tsan -R '^((Servers|Kinds)/)?(Reader(Pulse|Task)?Test|ServerModelTest|Session(Task)?Test|DaemonTest|PipeWireTest)' -E "$yardstick"

echo "== Windows: cross-built with MinGW-w64, tested under Wine"
windows_start=$SECONDS
tools/build.sh build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKAZUNE_WERROR=ON
run_tests build-win
echo "== Windows: $((SECONDS - windows_start)) s"

echo "== WebAssembly: the platform-free tests under Node, and the page in Chromium, Firefox and WebKitGTK"
web_start=$SECONDS
tools/build.sh build-web -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake -DKAZUNE_WERROR=ON
run_tests build-web
echo "== WebAssembly: tests under Node: $((SECONDS - web_start)) s"
page_start=$SECONDS
tools/build.sh build-page -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake -DKAZUNE_WERROR=ON -DKAZUNE_WEB_PAGE=ON
run_tests build-page
echo "== WebAssembly: the page: $((SECONDS - page_start)) s"
echo "== WebAssembly: the page's zip, unpacked and served from a sub-path"
zip_start=$SECONDS
tools/package-web.sh --site build-page/web/site --out build-page/out
tests/web/package_web_test.sh build-page/out/kazune-*-web.zip
echo "== WebAssembly: the page's zip: $((SECONDS - zip_start)) s"
echo "== WebAssembly: $((SECONDS - web_start)) s"

echo "== Debian package: build, lintian, install (CI=true) or unpack, start, purge"
package_start=$SECONDS
tools/deps.sh package
tools/package.sh
tests/package_test.sh out
echo "== Debian package: $((SECONDS - package_start)) s"
