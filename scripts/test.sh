#!/usr/bin/env bash
# Builds and runs every test, then the unit and integration tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer. Non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/ctest_summary.sh"
"$root/scripts/install-deps.sh" --test

if [[ -x "$root/scripts/broker.sh" ]]; then
    # Named, so that its stop leaves alone a broker that run.sh started.
    export IEC_BROKER_OWNER="${IEC_BROKER_OWNER:-test.sh $$}"
    "$root/scripts/broker.sh" start
    trap '"$root/scripts/broker.sh" stop' EXIT
fi

status=0
"$root/scripts/build.sh"
run_ctest "$root/build" --output-on-failure --timeout 600 || status=1

"$root/scripts/build.sh" --sanitize
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest "$root/build-asan" --output-on-failure --timeout 900 -L 'unit|integration' || status=1

if (( status )); then
    print_failed_tests
    echo "TESTS FAILED"
else
    echo "ALL TESTS PASSED"
fi
exit $status
