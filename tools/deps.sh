#!/usr/bin/env bash
# Installs the Debian packages Kazune needs that are not installed yet.
#   tools/deps.sh GROUP...
# build: building the program; run: running it on a desktop; test: the
# tests (both sound servers, the validators, the screen reader); desktop: a headless desktop for
# pictures and timings of the real window; icons: rendering the icons;
# package: checking the Debian package (tools/package.sh installs what
# building it needs, from debian/control); windows: cross-building the
# Windows program, its installer and portable zip, and testing them under
# Wine on a headless display; web: building the platform-free parts and
# their tests for WebAssembly and running the tests under Node, and the page
# (its icons rendered from the SVG), its zip, and its tests in Chromium,
# Firefox ESR and WebKitGTK (on an X server of its own; GStreamer's
# PulseAudio output for its sound).
set -euo pipefail

declare -A groups=(
    [build]="cmake make g++ pkg-config qt6-base-dev libpulse-dev libdbus-1-dev libgtest-dev libgmock-dev libx11-dev"
    [run]="fonts-ipafont-gothic qt6-wayland"
    [test]="pulseaudio pulseaudio-utils rtkit polkitd pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon fonts-ipafont-gothic fonts-dejavu-core desktop-file-utils appstream xvfb xdotool x11-utils dbus at-spi2-core python3-pyatspi orca speech-dispatcher libao4 locales procps"
    [desktop]="pulseaudio pulseaudio-utils fonts-ipafont-gothic fonts-dejavu-core xvfb xdotool imagemagick x11-utils openbox"
    [icons]="librsvg2-bin"
    [package]="dpkg-dev lintian xvfb xdotool x11-utils"
    [windows]="g++-mingw-w64-x86-64-posix googletest wine wine64 fonts-wine nsis icoutils zip unzip fonts-ipafont-gothic xvfb xdotool x11-utils python3"
    [web]="emscripten googletest chromium chromium-driver python3-selenium firefox-esr webkit2gtk-driver libwebkit2gtk-4.1-0 gstreamer1.0-pulseaudio xvfb dbus-daemon librsvg2-bin zip unzip flac pulseaudio pulseaudio-utils"
)

[ $# -gt 0 ] || set -- build
wanted=()
for group in "$@"; do
    [ -n "${groups[$group]:-}" ] || {
        echo "usage: $0 ${!groups[*]}" >&2
        exit 2
    }
    # shellcheck disable=SC2206 # the lists are plain words
    wanted+=(${groups[$group]})
    # The tests run under the node on PATH, such as NodeSource's, whose
    # nodejs package also meets Emscripten's need for one. Debian's is
    # asked for by name only where there is no node at all.
    if [ "$group" = web ] && ! command -v node >/dev/null; then
        wanted+=(nodejs)
    fi
done

missing=()
for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

echo "Installing: ${missing[*]}"
. "$(dirname "$0")/apt.sh"
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
