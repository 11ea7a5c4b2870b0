#!/usr/bin/env bash
# Builds what a Windows user installs or unpacks: the installer
# kazune-VERSION-setup.exe and kazune-VERSION-portable.zip (a folder with
# kazune.exe, LICENSE.txt and CREDITS.txt, for computers where nothing may
# be installed), both in out/. VERSION is the project's, from CMakeLists.txt.
#   tools/package-windows.sh
#       installs the packages missing for it (tools/deps.sh build windows),
#       then cross-builds kazune.exe (Release, linked statically) in
#       build-win-release/ and packs it
#   tools/package-windows.sh --exe KAZUNE_EXE [--out DIR]
#       packs a kazune.exe built already, into DIR (default out/), and
#       installs nothing (the tests)
# The text files are UTF-8 with CRLF line ends and a byte-order mark, as
# Notepad on a Japanese Windows reads them.
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd -P)

exe=""
out=$source/out
while [ $# -gt 0 ]; do
    case $1 in
    --exe) exe=$(realpath "$2"); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd -P); shift 2 ;;
    *) echo "usage: $0 [--exe KAZUNE_EXE] [--out DIR]" >&2; exit 2 ;;
    esac
done

# shellcheck source=tools/version.sh
. tools/version.sh

if [ -z "$exe" ]; then
    tools/deps.sh build windows
    build="build-win-release"
    cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DKAZUNE_WERROR=ON -DBUILD_TESTING=OFF
    cmake --build "$build" --target kazune -j"$(nproc)"
    exe=$source/$build/win/kazune.exe
fi
for tool in makensis wrestool zip x86_64-w64-mingw32-objdump x86_64-w64-mingw32-strip; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: run tools/deps.sh windows" >&2
        exit 1
    }
done
[ -f "$exe" ] || { echo "No program at $exe" >&2; exit 1; }

# What a user's Windows needs of the program: a 64-bit program for the
# desktop (not the console) that needs no DLLs of the compiler beside it.
headers=$(x86_64-w64-mingw32-objdump -p "$exe")
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || { echo "$exe is not a 64-bit Windows program" >&2; exit 1; }
grep -q '^Subsystem[[:space:]].*(Windows GUI)' <<<"$headers" || { echo "$exe is not a Windows GUI program" >&2; exit 1; }
if grep -Eiq 'DLL Name: (libstdc\+\+|libgcc|libwinpthread)' <<<"$headers"; then
    echo "$exe needs the compiler's DLLs; link it statically:" >&2
    grep 'DLL Name:' <<<"$headers" >&2
    exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# windows_text FILE: FILE as Windows text, on standard output.
windows_text() {
    printf '\xef\xbb\xbf'
    sed 's/\r*$/\r/' "$1"
}

x86_64-w64-mingw32-strip -o "$stage/kazune.exe" "$exe"
windows_text LICENSE >"$stage/LICENSE.txt"
windows_text res/voice/CREDITS.md >"$stage/CREDITS.txt"
# The installer's icon is the program's own: its first icon group.
wrestool -x -t 14 "$exe" -o "$stage/kazune.ico" 2>/dev/null || true
[ -s "$stage/kazune.ico" ] || { echo "$exe holds no icon" >&2; exit 1; }
# The licence page: a word in Japanese, then both files. The page wraps
# long lines itself.
rule="========================================"
{
    cat <<EOF
かずね $version

かずねは MIT ライセンスのもとで配布されています (LICENSE.txt)。

かずねの読み上げの声は、HTS Voice "NIT ATR503 M001" (名古屋工業大学ほか) から作った合成音声で、クリエイティブ・コモンズ 表示 3.0 (CC BY 3.0) のもとで使っています (CREDITS.txt)。

$rule
LICENSE.txt
$rule

EOF
    cat LICENSE
    printf '\n%s\nCREDITS.txt\n%s\n\n' "$rule" "$rule"
    cat res/voice/CREDITS.md
} >"$stage/page"
windows_text "$stage/page" >"$stage/license-page.txt"

mkdir -p "$out"
setup=$out/kazune-$version-setup.exe
portable=$out/kazune-$version-portable.zip
rm -f "$setup" "$portable"
if ! makensis -V2 -INPUTCHARSET UTF8 -OUTPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" \
    -DOUTFILE="$setup" packaging/windows/installer.nsi >"$stage/makensis.log" 2>&1; then
    cat "$stage/makensis.log" >&2
    exit 1
fi

mkdir "$stage/kazune-$version"
cp "$stage/kazune.exe" "$stage/LICENSE.txt" "$stage/CREDITS.txt" "$stage/kazune-$version/"
(cd "$stage" && zip -q -X -r "$portable" "kazune-$version")

echo "Installer: $setup ($(($(stat -c %s "$setup") / 1024)) KiB)"
echo "Portable: $portable ($(($(stat -c %s "$portable") / 1024)) KiB)"
