#!/usr/bin/env bash
# test.sh's summary: a ctest run with a failing and a timed-out test names
# both at the end, and a later passing run names none.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME times_out COMMAND sleep 30)
set_tests_properties(times_out PROPERTIES TIMEOUT 1)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null

source "$root/scripts/ctest_summary.sh"
if run_ctest "$work/build" >/dev/null 2>&1; then
    echo "FAIL: run_ctest succeeded with failing tests"
    exit 1
fi
summary="$(print_failed_tests)"
expected=$'Failed tests:\n  fails (in build)\n  times_out (in build)'
if [[ "$summary" != "$expected" ]]; then
    printf 'FAIL: summary was:\n%s\n' "$summary"
    exit 1
fi

failed_tests=()
run_ctest "$work/build" -R passes >/dev/null
if [[ -n "$(print_failed_tests)" ]]; then
    echo "FAIL: a passing run left a summary"
    exit 1
fi
echo "PASS"
