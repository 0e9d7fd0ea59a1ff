#!/usr/bin/env bash
# Configures and builds into build/ (or, with --sanitize, build-asan/ with
# AddressSanitizer and UndefinedBehaviorSanitizer).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
args=()
if [[ "${1:-}" == "--sanitize" ]]; then
    dir="$root/build-asan"
    args+=(-DIEC_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
