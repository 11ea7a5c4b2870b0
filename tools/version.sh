# shellcheck shell=bash
# Sourced by the packaging scripts: sets `version` to Kazune's version,
# X.Y.Z, from the top CMakeLists.txt's project(), or exits.
version=$(sed -n 's/^project(Kazune VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
    echo "No version of the form X.Y.Z in CMakeLists.txt's project(): '$version'" >&2
    exit 1
}
