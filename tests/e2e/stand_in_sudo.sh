#!/bin/sh
# Stands in for sudo in tests: records its arguments in $IEC_FAKE_SUDO_DIR/args
# and never touches the clock. $IEC_FAKE_SUDO_DIR/mode, when present, makes it
# fail: "stderr" writes to standard error, "exit" exits with 3, "hang" sleeps.
PATH=/usr/bin:/bin
dir=${IEC_FAKE_SUDO_DIR:?}
printf '%s\n' "$@" > "$dir/args"
case "$(cat "$dir/mode" 2>/dev/null)" in
  stderr) echo "sudo: a password is required" >&2 ;;
  exit) exit 3 ;;
  hang) exec sleep 60 ;;
esac
exit 0
