#!/usr/bin/env bash
# Installs what is missing, builds Kazune and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh test

tools/build.sh build
ctest --test-dir build --output-on-failure --timeout 300
