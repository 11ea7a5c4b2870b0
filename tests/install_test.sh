#!/usr/bin/env bash
# Installs Kazune into a scratch prefix and checks what a desktop needs of it:
# the program, a valid desktop entry and AppStream metainfo, and the icons.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

status=0
check() {
    if "$@"; then echo "ok: $*"; else echo "FAILED: $*"; status=1; fi
}
check test -x "$prefix/bin/kazune"
check desktop-file-validate "$prefix/share/applications/org.kazune.Kazune.desktop"
check appstreamcli validate --no-net "$prefix/share/metainfo/org.kazune.Kazune.metainfo.xml"
for size in 16 32 48 256; do
    check test -s "$prefix/share/icons/hicolor/${size}x${size}/apps/kazune.png"
done
check test -s "$prefix/share/icons/hicolor/scalable/apps/kazune.svg"
exit $status
