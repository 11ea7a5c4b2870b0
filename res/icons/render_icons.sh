#!/usr/bin/env bash
# Renders kazune.svg to the PNG icons beside it: kazune-16.png, -32, -48 and -256.
# Installs librsvg2-bin (rsvg-convert) first if it is missing.
set -euo pipefail
cd "$(dirname "$0")"

../../tools/deps.sh icons

for size in 16 32 48 256; do
    # rsvg-convert writes 8-bit RGBA PNGs and stores no time in them, so the
    # same SVG always gives the same files.
    rsvg-convert --format=png --width="$size" --height="$size" \
        --output="kazune-$size.png" kazune.svg
done
