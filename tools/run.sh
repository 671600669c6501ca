#!/usr/bin/env bash
# Builds vardeln, installs it with the sample site into install/ of this
# checkout and runs it there in this terminal.
#
#   tools/run.sh [PORT] [vardeln options...]
#
# The port is the one install/bin/vardeln.ini sets (7070 in the sample),
# or PORT when given: then the server starts with --port PORT and the
# answer files' menu line points at that port (the sample site's own menus
# are gophermaps, which the server fills in with the port it runs on);
# vardeln.ini stays as it is.
# A second run rebuilds only what changed and installs the sample site
# again, but keeps an installed vardeln.ini (the sample goes beside it as
# vardeln.ini.sample when they differ).
# Environment: VARDELN_BUILD_DIR (default build-run), VARDELN_PREFIX
# (default install), JOBS (default: the number of processors).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VARDELN_BUILD_DIR:-$top/build-run}
prefix=${VARDELN_PREFIX:-$top/install}
jobs=${JOBS:-$(nproc)}

port=
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    if [ "$1" -lt 1 ] || [ "$1" -gt 65535 ] || [ ${#1} -gt 5 ]; then
        echo "run.sh: port $1 is not a number from 1 to 65535" >&2
        exit 2
    fi
    port=$((10#$1))
    shift
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_TESTS=OFF -DVARDELN_BENCH=OFF
fi
cmake --build "$build" -j "$jobs"
VARDELN_SITE_PORT=$port cmake --install "$build" --prefix "$prefix" > "$build/install.log" || {
    cat "$build/install.log" >&2
    exit 1
}

# The port of [config] in the installed vardeln.ini, as the server reads it
# (70 when the key is missing).
ini_port() {
    awk '
        /^[ \t]*\[/ { s = $0; gsub(/^[ \t]*\[[ \t]*|[ \t]*\].*$/, "", s); section = tolower(s); next }
        section == "config" && tolower($0) ~ /^[ \t]*port[ \t]*=/ {
            v = $0; sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t\r]*$/, "", v); print v; found = 1; exit
        }
        END { if (!found) print "70" }
    ' "$1"
}

args=("$@")
if [ -n "$port" ]; then
    args=(--port "$port" "$@")
    how="on port $port (--port; vardeln.ini is left as it is)"
else
    port=$(ini_port "$prefix/bin/vardeln.ini")
    how="on port $port (set in $prefix/bin/vardeln.ini)"
fi

if grep -q 'Kept .*vardeln.ini' "$build/install.log"; then
    echo "Your $prefix/bin/vardeln.ini is kept; the sample is vardeln.ini.sample beside it."
fi
echo "vardeln is installed in $prefix; starting it $how."
echo "Look at it from another terminal:  curl gopher://localhost:$port/"
echo "                                   lynx gopher://localhost:$port/"
echo "Stop it with Ctrl-C."
exec "$prefix/bin/vardeln" "${args[@]}"
