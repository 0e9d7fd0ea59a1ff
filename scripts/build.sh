#!/usr/bin/env bash
# Configures and builds into build/ (or, with --sanitize, build-asan/ with
# AddressSanitizer and UndefinedBehaviorSanitizer). Further arguments name
# the targets to build; without them everything is built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
args=()
if [[ "${1:-}" == "--sanitize" ]]; then
    dir="$root/build-asan"
    args+=(-DIEC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
    shift
fi
targets=()
for t in "$@"; do
    targets+=(--target "$t")
done
# A compiler cache, where the machine has one, makes rebuilds of other
# checkouts of the same tree quick: paths are taken relative to the checkout,
# and the build directory stays out of the hash although debug information
# names it.
if command -v ccache >/dev/null && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$root" \
        CCACHE_NOHASHDIR=1
fi
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
