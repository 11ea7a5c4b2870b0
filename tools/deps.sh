#!/usr/bin/env bash
# Installs the Debian packages Kazune needs that are not installed yet.
#   tools/deps.sh build   what building the program takes
#   tools/deps.sh run     building, plus what running it on a desktop takes
#   tools/deps.sh test    building, plus what the tests take (a sound server, validators)
set -euo pipefail

build=(cmake make g++ pkg-config qt6-base-dev libpulse-dev libgtest-dev libgmock-dev)
run=(fonts-ipafont-gothic qt6-wayland)
test=(pulseaudio pulseaudio-utils fonts-ipafont-gothic desktop-file-utils appstream)

case "${1:-build}" in
build) wanted=("${build[@]}") ;;
run) wanted=("${build[@]}" "${run[@]}") ;;
test) wanted=("${build[@]}" "${test[@]}") ;;
*)
    echo "usage: $0 build|run|test" >&2
    exit 2
    ;;
esac

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
        echo "Run this as root, or install sudo: the packages above are missing." >&2
        exit 1
    }
    as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
