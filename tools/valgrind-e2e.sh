#!/usr/bin/env bash
# Runs the whole end-to-end suite once with the server under valgrind's
# memcheck: a build without sanitizers in build-valgrind/, installed by the
# suite's own set-up tests, and every test's server started as
#
#   valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full \
#            --errors-for-leak-kinds=definite --show-leak-kinds=definite vardeln
#
# (through the harness's VARDELN_WRAPPER, with its waits stretched by
# VARDELN_TIME_SCALE, default 20). The harness asks each server to end
# before it kills it, so that valgrind reports at the exit, and fails the
# test on any line valgrind writes (with -q it writes only errors).
#
#   tools/valgrind-e2e.sh [ctest arguments, e.g. -R e2e_request]
#
# JOBS sets the parallelism (default: half the processors). Ends with
# ctest's status.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build-valgrind
cores=$(nproc)
jobs=${JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}

if ! command -v valgrind > /dev/null; then
    echo "valgrind-e2e: valgrind is not installed" >&2
    exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)"

export VARDELN_WRAPPER="valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite"
export VARDELN_TIME_SCALE=${VARDELN_TIME_SCALE:-20}
filter=(-R '^e2e_')
[ $# -gt 0 ] && filter=()
exec ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 3600 "${filter[@]}" "$@"
