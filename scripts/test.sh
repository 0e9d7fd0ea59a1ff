#!/usr/bin/env bash
# Builds and runs every test, then the unit and integration tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer. Non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" --test

if [[ -x "$root/scripts/broker.sh" ]]; then
    "$root/scripts/broker.sh" start
    trap '"$root/scripts/broker.sh" stop' EXIT
fi

status=0
"$root/scripts/build.sh"
(cd "$root/build" && ctest --output-on-failure --timeout 600) || status=1

"$root/scripts/build.sh" --sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$root/build-asan" && ctest --output-on-failure --timeout 900 -L 'unit|integration') || status=1

if (( status )); then
    echo "TESTS FAILED"
else
    echo "ALL TESTS PASSED"
fi
exit $status
