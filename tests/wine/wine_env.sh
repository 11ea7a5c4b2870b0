# shellcheck shell=bash
# Sourced by the scripts that run Windows programs under Wine: a Wine prefix
# of Kazune's own, made once in the folder $KAZUNE_WINE_DIR (default: a
# folder beside this build's programs), with Japanese fonts mapped and Wine
# drawing its own window frames, so that a window can be driven and read on
# a display without a window manager.
#   wine_env_setup DIR   makes the prefix in DIR unless it is there
#   wine_env_start [SECONDS]
#                        starts a Wine server that stays SECONDS after the
#                        last program (default: until it is killed), and
#                        Wine's background programs, unless one runs
# Wine's output goes to files, never to a pipe that a script reads to its
# end: Wine's background processes keep such a pipe open.

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

wine_env_setup() {
    local dir=$1
    export WINEPREFIX=$dir/prefix
    [ -f "$WINEPREFIX/.kazune-ready" ] && return 0
    mkdir -p "$dir"
    rm -rf "$WINEPREFIX"
    local log=$dir/wineboot.log
    DISPLAY= wineboot -i >"$log" 2>&1 </dev/null || true
    wineserver -w
    local key
    # No window manager: Wine draws the caption itself, and closes a window
    # at once rather than waiting for one.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1
    for key in 'MS UI Gothic' 'ＭＳ ゴシック' 'MS Gothic' 'ＭＳ Ｐゴシック' 'MS PGothic'; do
        wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$key" /d IPAGothic /f >>"$log" 2>&1
    done
    # Debian's Wine does not load its own fonts folder: the caption
    # buttons' glyphs come from these two.
    local fonts=$WINEPREFIX/drive_c/windows/Fonts
    mkdir -p "$fonts"
    cp /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/marlett.ttf "$fonts/"
    wineserver -w
    touch "$WINEPREFIX/.kazune-ready"
}

# Wine's background programs take over the standard output and error of the
# program that starts them, and whoever reads those would wait for them to
# let go: they are started here, with their output to /dev/null.
wine_env_start() {
    wineserver -k0 2>/dev/null && return 0
    # A program started since may have started a server: then that one serves.
    wineserver -p${1:-} </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1 || true
}
