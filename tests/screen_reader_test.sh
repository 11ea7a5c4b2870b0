#!/usr/bin/env bash
# The drill under the real screen reader: tests/screen_reader.py drives the
# window with keys, in the session tests/screen_reader_session.sh makes, and
# reads what Orca spoke. Runs Kazune with the session's PulseAudio null sink,
# so that readings take their real time, and again with no sound server.
#   tests/screen_reader_test.sh BUILD_DIR
set -euo pipefail
exec "$(dirname "$0")/screen_reader_session.sh" "$1" "$1/kazune" /usr/bin/python3 tests/screen_reader.py
