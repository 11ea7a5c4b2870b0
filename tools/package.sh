#!/usr/bin/env bash
# Builds the Debian package of Kazune with dpkg-buildpackage, first
# installing the build dependencies that debian/control lists and that are
# missing. Leaves kazune_VERSION_ARCH.deb (with its debug symbols, .changes
# and .buildinfo) in out/.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps 2>/dev/null; then
    echo "Installing the build dependencies from debian/control"
    . tools/apt.sh
    apt_get update -q
    apt_get build-dep -y -q --no-install-recommends ./
fi

# dpkg-buildpackage writes its results beside the source tree; the .changes
# file names every one of them, and they move to out/.
version=$(dpkg-parsechangelog -S Version)
changes=../kazune_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).changes
rm -f "$changes"
dpkg-buildpackage -us -uc -b --post-clean -J"$(nproc)"
mkdir -p out
rm -f out/kazune[_-]*
mapfile -t results < <(sed -n '/^Files:/,/^[^ ]/s/^ .* \([^ ]*\)$/\1/p' "$changes")
for file in "${results[@]}" "$(basename "$changes")"; do
    mv "../$file" out/
done
echo "Package: $(ls out/kazune_*.deb)"
