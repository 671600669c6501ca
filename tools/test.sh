#!/usr/bin/env bash
# Builds vardeln and runs every test: a normal build in build/ and a build
# with the address and undefined-behaviour sanitizers in build-asan/, each
# with all its unit and end-to-end tests; the Debian package's test
# (tools/package-test.sh); then the fuzz targets, when the build defines
# any, for FUZZ_SECONDS (default 30) each.
#
# Incremental: a second run rebuilds only what changed. JOBS sets the
# parallelism (default: the number of processors).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}

# Configures a build directory once; later runs reuse its cache.
configure() {
    local dir=$1
    shift
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$top" -B "$dir" -G Ninja "$@"
    fi
}

# Builds a directory and runs its tests; fails when either fails.
build_and_test() {
    local dir=$1
    echo "=== build and test: $dir"
    cmake --build "$dir" -j "$jobs" || return 1
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" || return 1
}

# A failed suite does not stop the others; the script fails at the end.
failed=()

configure "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_and_test "$top/build" || failed+=("build")

configure "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVARDELN_SANITIZE=ON
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    build_and_test "$top/build-asan" || failed+=("build-asan")

# --- The Debian package ----------------------------------------------------
# tools/package-test.sh builds the package from a copy of the tree, installs,
# runs, removes and purges it; it does so only as root with the Debian tools
# and without an installed vardeln (as in CI), and says why it skips
# otherwise. VARDELN_PACKAGE_TEST=0 skips it.
if [ "${VARDELN_PACKAGE_TEST:-1}" != 0 ]; then
    JOBS=$jobs "$top/tools/package-test.sh" || failed+=("package")
fi

# --- Fuzzing --------------------------------------------------------------
# Fuzz targets are the executables named fuzz_<name> that the build defines
# with -DVARDELN_FUZZ=ON (clang and libFuzzer). Each runs for
# $fuzz_seconds seconds on a scratch corpus, seeded from fuzz/corpus/<name>/
# when that folder exists. Without clang or without targets this does
# nothing.
if command -v clang++ > /dev/null && command -v clang > /dev/null; then
    fuzz=$top/build-fuzz
    targets=()
    if configure "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDELN_FUZZ=ON \
        -DVARDELN_TESTS=OFF -DVARDELN_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
        mapfile -t targets < <(ninja -C "$fuzz" -t targets all \
            | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' | sort -u)
    else
        failed+=("fuzz configure")
    fi
    if [ ${#targets[@]} -eq 0 ]; then
        echo "=== fuzz: the build defines no fuzz targets yet; nothing to run"
    else
        cmake --build "$fuzz" -j "$jobs" --target "${targets[@]}" || failed+=("fuzz build")
        for target in "${targets[@]}"; do
            exe=$(find "$fuzz" -type f -name "$target" -perm -u+x | head -n 1)
            if [ -z "$exe" ]; then
                echo "fuzz: no program built for $target" >&2
                failed+=("$target")
                continue
            fi
            name=${target#fuzz_}
            work=$(mktemp -d)
            scratch=$(mktemp -d)
            trap 'rm -rf "$work" "$scratch"' EXIT
            seeds=()
            [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
            echo "=== fuzz: $target for ${fuzz_seconds}s"
            # -seed: the same mutations on every run, so that the test
            # command gives the same verdict for the same code (the long
            # runs of tools/fuzz-long.sh explore with fresh seeds).
            # -timeout: an input that hangs a target fails the run. The
            # targets' scratch files go to a TMPDIR of their own, removed
            # even when a target stops with a crash.
            TMPDIR="$scratch" "$exe" -max_total_time="$fuzz_seconds" -seed="${FUZZ_SEED:-1}" -timeout=20 -print_final_stats=1 \
                -artifact_prefix="$fuzz/$target-" "$work" "${seeds[@]}" || failed+=("$target")
            rm -rf "$work" "$scratch"
            trap - EXIT
        done
    fi
else
    echo "=== fuzz: clang is not installed; skipped"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "=== FAILED: ${failed[*]}"
    exit 1
fi
echo "=== all tests passed"
