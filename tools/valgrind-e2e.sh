#!/usr/bin/env bash
# Runs the whole end-to-end suite once with the server under valgrind's
# memcheck: a build without sanitizers in build-valgrind/, installed into
# build-valgrind/e2e-root, and every test's server started as
#
#   valgrind -q --vgdb=no --child-silent-after-fork=yes --error-exitcode=99 \
#            --leak-check=full --errors-for-leak-kinds=definite \
#            --show-leak-kinds=definite vardeln
#
# through the harness's VARDELN_WRAPPER, with its waits stretched by
# VARDELN_TIME_SCALE (default 20). The harness asks each server to end
# before it kills it, so that valgrind reports at the exit, and fails the
# test on any line valgrind writes (with -q it writes only errors). A child
# forked to start a program is not checked: it only calls exec, and when
# exec fails it ends at once with what it inherited.
#
#   tools/valgrind-e2e.sh [test names, e.g. request faults]
#
# The scripts run one after another, without CTest's per-test time limit
# (which a checked server would overrun); each one's output goes to
# build-valgrind/valgrind-logs/<name>.log. Ends with status 1 if any failed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$top/build-valgrind
root=$build/e2e-root
logs=$build/valgrind-logs

if ! command -v valgrind > /dev/null; then
    echo "valgrind-e2e: valgrind is not installed" >&2
    exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_BENCH=OFF
fi
cmake --build "$build" -j "$(nproc)"
rm -rf "$root"
cmake --install "$build" --prefix "$root" > /dev/null

export VARDELN_WRAPPER="valgrind -q --vgdb=no --child-silent-after-fork=yes --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite"
export VARDELN_TIME_SCALE=${VARDELN_TIME_SCALE:-20}
export PLATFORM_DISPLAY=headless PYTHONDONTWRITEBYTECODE=1

scripts=()
if [ $# -gt 0 ]; then
    for name in "$@"; do scripts+=("$top/tests/e2e/${name%_test}_test.py"); done
else
    scripts=("$top"/tests/e2e/*_test.py)
fi

mkdir -p "$logs"
failed=()
for script in "${scripts[@]}"; do
    name=$(basename "$script" .py)
    started=$SECONDS
    if python3 "$script" "$root" > "$logs/$name.log" 2>&1; then
        echo "=== valgrind-e2e: $name passed ($((SECONDS - started)) s)"
    else
        echo "=== valgrind-e2e: $name FAILED ($((SECONDS - started)) s), see $logs/$name.log"
        failed+=("$name")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "=== valgrind-e2e: failed: ${failed[*]}" >&2
    exit 1
fi
echo "=== valgrind-e2e: every end-to-end test passed under valgrind"
