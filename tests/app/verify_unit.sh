#!/usr/bin/env bash
# verify_unit.sh UNIT BINARY: checks a systemd unit with `systemd-analyze
# verify`, its ExecStart= pointed at BINARY (the unit names the installed
# path). Any message of the check fails it. Exit 77 (skipped) when
# systemd-analyze cannot verify even a trivial unit here.
set -euo pipefail
unit="$1"
binary="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (package systemd)"
    exit 77
fi
printf '[Service]\nExecStart=/bin/true\n' > "$scratch/probe.service"
if ! probe="$(cd "$scratch" && systemd-analyze verify "$scratch/probe.service" 2>&1)" || [[ -n "$probe" ]]; then
    echo "SKIP: systemd-analyze verify cannot run in this container: $probe"
    exit 77
fi

name="$(basename "$unit")"
sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" > "$scratch/$name"
if ! grep -q "^ExecStart=$binary" "$scratch/$name"; then
    echo "FAIL: $unit has no ExecStart="
    exit 1
fi
status=0
out="$(cd "$scratch" && systemd-analyze verify "$scratch/$name" 2>&1)" || status=$?
if (( status != 0 )) || [[ -n "$out" ]]; then
    echo "FAIL: systemd-analyze verify $unit (exit $status):"
    echo "$out"
    exit 1
fi
echo "PASS: systemd-analyze verify $unit"
