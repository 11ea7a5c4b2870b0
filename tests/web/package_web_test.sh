#!/usr/bin/env bash
# Checks the web page's zip as a school gets it: one folder,
# kazune-VERSION-web/, with index.html at its root; unpacked, served by
# Python's static server from that folder below the server's root, the page
# runs its drill (page_test.py) and, after one visit, works with the server
# stopped (offline_test.py).
#   tests/web/package_web_test.sh ZIP
set -euo pipefail
zip=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd -P)
name=$(basename "$zip" .zip)
[[ $name =~ ^kazune-[0-9]+\.[0-9]+\.[0-9]+-web$ ]] || { echo "not a web page's zip: $zip" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
top=$(cd "$work" && ls -A)
[ "$top" = "$name" ] || { echo "the zip should hold one folder, $name, and holds: $top" >&2; exit 1; }
for file in index.html sw.js manifest.json kazune.js kazune.wasm voice.bin; do
    [ -f "$work/$name/$file" ] || { echo "$file is missing from $name/" >&2; exit 1; }
done

/usr/bin/python3 "$here/page_test.py" "$work/$name" chromium
/usr/bin/python3 "$here/offline_test.py" "$work/$name" cmake "$here/../../web/site_cache.cmake" chromium \
    OfflineTest.test_works_offline_after_one_visit
echo "The web page's zip: $name.zip works"
