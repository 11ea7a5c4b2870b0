#!/usr/bin/env bash
# Keeps the machine as busy as a build beside the program would: compilers
# started one after another, one more than there are cores, each writing its
# object file, and a writer that flushes 32 MB to disk twice a second or so,
# as a linker and a package install do. On two cores the load average
# settles at about four. Runs until it is sent SIGTERM or SIGINT, and ends
# everything it started.
#   tests/support/busy_machine.sh [DIR]
set -uo pipefail
dir=${1:-$(mktemp -d)}
mkdir -p "$dir"
# Ends every process below `$1`, the deepest first.
end_below() {
    local child
    for child in $(pgrep -P "$1"); do
        end_below "$child"
        kill -TERM "$child" 2>/dev/null
    done
}
end() {
    trap - TERM INT EXIT
    end_below $$
    wait 2>/dev/null
    rm -rf "$dir"/busy.*
    exit 0
}
trap end TERM INT EXIT

cat >"$dir/busy.cpp" <<'SOURCE'
#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>
int main(int argc, char** argv)
{
    std::map<std::string, std::vector<std::regex>> table;
    for (int i = 1; i < argc; ++i)
        table[argv[i]].emplace_back(argv[i]);
    std::vector<std::string> names;
    for (const auto& [name, patterns] : table)
        names.push_back(name + std::to_string(patterns.size()));
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        std::cout << std::regex_replace(name, std::regex("[0-9]"), "#") << '\n';
}
SOURCE

cores=$(nproc)
for ((i = 0; i < cores + 1; ++i)); do
    (
        while :; do
            c++ -O2 -std=c++17 -c "$dir/busy.cpp" -o "$dir/busy.$i.o" 2>/dev/null || sleep 1
        done
    ) &
done
(
    trap 'exit 0' TERM
    while :; do
        dd if=/dev/zero of="$dir/busy.blob" bs=1M count=32 conv=fsync status=none 2>/dev/null
        rm -f "$dir/busy.blob"
        sleep 0.5
    done
) &
wait
