# shellcheck shell=bash
# Sourced by the scripts that install packages. apt_get ARGS... runs apt-get
# without questions, as root: directly for root, through sudo for anyone
# else.
apt_get() {
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || {
            echo "Run this as root, or install sudo: packages are missing." >&2
            exit 1
        }
        as_root=(sudo)
    fi
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
}
