#!/usr/bin/env bash
# Makes the Japanese locale ja_JP.UTF-8 in DIR/locale, once, whether the
# system has it or not (with LOCPATH set, the system's own locales are not
# looked at), and prints the folder to give LOCPATH.
#   tests/japanese_locale.sh DIR
set -euo pipefail
dir=$(cd "$1" && pwd)/locale
mkdir -p "$dir"
# Tests that need it may start at the same time: one makes it.
exec 9>"$dir/.lock"
flock 9
if [ ! -f "$dir/ja_JP.UTF-8/LC_CTYPE" ]; then
    rm -rf "$dir/ja_JP.UTF-8.new"
    localedef -i ja_JP -f UTF-8 "$dir/ja_JP.UTF-8.new" >/dev/null 2>&1 \
        || [ -f "$dir/ja_JP.UTF-8.new/LC_CTYPE" ] || {
        echo "cannot make the locale ja_JP.UTF-8 (is Debian's locales package installed?)" >&2
        exit 1
    }
    mv "$dir/ja_JP.UTF-8.new" "$dir/ja_JP.UTF-8"
fi
echo "$dir"
