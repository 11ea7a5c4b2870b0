#!/usr/bin/env bash
# Renders kazune.svg to the PNG icons beside it: kazune-16.png, -32, -48 and -256.
# Installs librsvg2-bin (rsvg-convert) first if it is missing.
set -euo pipefail
cd "$(dirname "$0")"

if ! command -v rsvg-convert >/dev/null; then
    echo "Installing: librsvg2-bin"
    as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "Run this as root, or install sudo: librsvg2-bin is missing." >&2
            exit 1
        }
        as_root=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -q
    "${as_root[@]}" apt-get install -y -q --no-install-recommends librsvg2-bin
fi

for size in 16 32 48 256; do
    # rsvg-convert writes 8-bit RGBA PNGs and stores no time in them, so the
    # same SVG always gives the same files.
    rsvg-convert --format=png --width="$size" --height="$size" \
        --output="kazune-$size.png" kazune.svg
done
