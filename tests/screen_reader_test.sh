#!/usr/bin/env bash
# Reads the real window over AT-SPI, as Orca does, under Xvfb with a session
# bus and the accessibility bus of its own (tests/screen_reader.py).
#   tests/screen_reader_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
. tools/headless_desktop.sh :92

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
# Not exec'd: the headless desktop ends when this script does.
dbus-run-session -- bash -c '
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    launcher=$!
    "$0/kazune" >/dev/null 2>&1 &
    kazune=$!
    status=0
    /usr/bin/python3 "$1/screen_reader.py" 2>&1 || status=$?
    kill $kazune $launcher 2>/dev/null
    wait 2>/dev/null
    exit $status
' "$build" "$here" 2>/dev/null
