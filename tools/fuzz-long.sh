#!/usr/bin/env bash
# The long fuzz run: builds the fuzz targets (clang, libFuzzer, address and
# undefined-behaviour sanitizers) in build-fuzz/ and runs each of them for
# a long time on a corpus that grows from run to run.
#
#   tools/fuzz-long.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 3600); TARGET names like receive or
# fuzz_receive (default: every target the build defines). FUZZ_FORK=N runs N
# worker processes per target. The corpus of each target is kept in
# build-fuzz/corpus/<name>/ (seeded from fuzz/corpus/<name>/), and an input
# that breaks a target is saved as build-fuzz/artifacts/<name>-crash-...;
# replay it with build-fuzz/fuzz/fuzz_<name> <file>. The script goes on with
# the other targets after a failure and ends with status 1 if any failed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-3600}
shift || true
jobs=${JOBS:-$(nproc)}
fork=${FUZZ_FORK:-1}
build=$top/build-fuzz

if ! command -v clang++ > /dev/null || ! command -v clang > /dev/null; then
    echo "fuzz-long: clang is not installed" >&2
    exit 2
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_FUZZ=ON \
        -DVARDELN_TESTS=OFF -DVARDELN_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
fi

if [ $# -gt 0 ]; then
    targets=()
    for t in "$@"; do targets+=("fuzz_${t#fuzz_}"); done
else
    mapfile -t targets < <(ninja -C "$build" -t targets all \
        | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz-long: the build defines no fuzz targets" >&2
    exit 2
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    exe=$build/fuzz/$target
    corpus=$build/corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
    echo "=== fuzz-long: $target for ${seconds}s (${fork} worker(s))"
    extra=()
    [ "$fork" -gt 1 ] && extra=(-fork="$fork")
    # The target's scratch files go to a TMPDIR of its own, removed even
    # when the target stops with a crash.
    scratch=$(mktemp -d)
    if ! TMPDIR="$scratch" "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${extra[@]}" \
            "$corpus" "${seeds[@]}"; then
        failed+=("$target")
    fi
    rm -rf "$scratch"
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "=== fuzz-long: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
    exit 1
fi
echo "=== fuzz-long: every target ran clean"
