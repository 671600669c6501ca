#!/usr/bin/env bash
# Builds vardeln, installs it with the sample site into install/ of this
# checkout and runs it there in this terminal (port 7070).
#
# A second run rebuilds only what changed. The install step writes the
# sample site's files again each time (edit them under site/).
# Options: VARDELN_BUILD_DIR (default build-run), VARDELN_PREFIX (default
# install), JOBS (default: the number of processors).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VARDELN_BUILD_DIR:-$top/build-run}
prefix=${VARDELN_PREFIX:-$top/install}
jobs=${JOBS:-$(nproc)}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_TESTS=OFF -DVARDELN_BENCH=OFF
fi
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix" > "$build/install.log" || {
    cat "$build/install.log" >&2
    exit 1
}

echo "vardeln is installed in $prefix; starting it on port 7070."
echo "Look at it from another terminal:  curl gopher://localhost:7070/"
echo "                                   lynx gopher://localhost:7070/"
echo "Stop it with Ctrl-C."
exec "$prefix/bin/vardeln" "$@"
