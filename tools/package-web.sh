#!/usr/bin/env bash
# Builds what a school puts on its web server: kazune-VERSION-web.zip in
# out/, one folder, kazune-VERSION-web/, of static files with index.html at
# its root, which any plain web server serves as they are, from any path.
# VERSION is the project's, from CMakeLists.txt.
#   tools/package-web.sh
#       installs the packages missing for it (tools/deps.sh build web),
#       then builds the page (Release) in build-page-release/ and packs it
#   tools/package-web.sh --site SITE_FOLDER [--out DIR]
#       packs a page built already (a build folder's web/site), into DIR
#       (default out/), and installs nothing
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd -P)

site=""
out=$source/out
while [ $# -gt 0 ]; do
    case $1 in
    --site) site=$(realpath "$2"); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd -P); shift 2 ;;
    *) echo "usage: $0 [--site SITE_FOLDER] [--out DIR]" >&2; exit 2 ;;
    esac
done

# shellcheck source=tools/version.sh
. tools/version.sh

if [ -z "$site" ]; then
    tools/deps.sh build web
    build="build-page-release"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKAZUNE_WERROR=ON -DKAZUNE_WEB_PAGE=ON -DBUILD_TESTING=OFF
    # The site folder made anew: it takes whatever files lie in it, and a
    # file an older build left there is not part of this one.
    rm -rf "$build/web/site"
    cmake --build "$build" -j"$(nproc)"
    site=$source/$build/web/site
fi
command -v zip >/dev/null || { echo "zip is missing: run tools/deps.sh web" >&2; exit 1; }
for file in index.html kazune.js kazune.wasm sw.js manifest.json; do
    [ -f "$site/$file" ] || { echo "No $file in $site: is it the page's site folder?" >&2; exit 1; }
done

name=kazune-$version-web
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
# The files as the build left them, but hidden ones, readable by any web
# server's user.
cp -R "$site/." "$stage/$name"
find "$stage/$name" -name '.*' -exec rm -rf {} +
find "$stage/$name" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
mkdir -p "$out"
zip="$out/$name.zip"
rm -f "$zip"
(cd "$stage" && zip -q -r -X "$zip" "$name")
echo "Web page: $zip"
