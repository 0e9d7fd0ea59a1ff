# Sourced by test.sh: runs ctest in a build directory and keeps the names of
# the tests that failed, so that a run ends with them instead of hundreds of
# lines of output below them.
failed_tests=()

# run_ctest DIR [CTEST ARGS...]: non-zero when a test failed.
run_ctest() {
    local dir="$1"
    shift
    local list="$dir/Testing/Temporary/LastTestsFailed.log"
    rm -f "$list" # ctest leaves the list of an earlier run behind
    (cd "$dir" && ctest "$@") && return 0
    if [[ -s "$list" ]]; then
        local line
        while IFS= read -r line; do
            failed_tests+=("${line#*:} (in ${dir##*/})")
        done <"$list"
    else
        failed_tests+=("ctest in ${dir##*/} stopped before it ran its tests")
    fi
    return 1
}

print_failed_tests() {
    ((${#failed_tests[@]})) || return 0
    echo "Failed tests:"
    printf '  %s\n' "${failed_tests[@]}"
}
