#!/usr/bin/env bash
# Installs what is missing, builds Kazune and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh build run
tools/build.sh build >/dev/null
exec build/kazune "$@"
