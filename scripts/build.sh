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
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
