#!/usr/bin/env bash
# test_package.sh BUILD_DIR VERSION: builds the Debian package with cpack in
# BUILD_DIR, checks its control fields and contents, runs lintian on it,
# unpacks it into a scratch root and runs the daemon from there, and checks
# the unit with systemd-analyze verify.
set -euo pipefail
build="$1"
version="$2"
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
daemon_pid=
cleanup() {
    if [[ -n "$daemon_pid" ]]; then kill -9 "$daemon_pid" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "PASS: $*"; }

arch="$(dpkg --print-architecture)"
deb="$build/iec-controller_${version}_${arch}.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; exit 1; }
[[ -f "$deb" ]] || { ls "$build"/*.deb; fail "no $deb"; exit 1; }
pass "cpack made $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == iec-controller ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version)"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ -n "$(field Maintainer)" ]] || fail "no Maintainer"
depends="$(field Depends)"
# What the daemon links, as packages: each must be declared.
for lib in libc6 libstdc++6 libqt5core5a libqt5network5 librabbitmq4 libsystemd0 libpugixml1v5 adduser; do
    [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done
pass "control fields (Depends: $depends)"

# Contents.
listing="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/iec_controller ./usr/bin/iec104_master ./usr/bin/platform_sim \
            ./usr/lib/systemd/system/iec_controller.service ./etc/sudoers.d/iec_controller \
            ./usr/share/doc/iec-controller/copyright ./usr/share/doc/iec-controller/README.md \
            ./usr/share/doc/iec-controller/settings.md ./usr/share/doc/iec-controller/iec_settings.ini \
            ./usr/share/doc/iec-controller/interoperability.md \
            ./usr/share/man/man8/iec_controller.8.gz ./usr/share/man/man1/iec104_master.1.gz \
            ./usr/share/man/man1/platform_sim.1.gz; do
    grep -q " $path\$" <<<"$listing" || fail "$path not in the package"
done
grep -q '^-r--r----- root/root .* ./etc/sudoers.d/iec_controller$' <<<"$listing" \
    || fail "sudoers drop-in not 0440 root:root: $(grep sudoers.d/iec <<<"$listing")"
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/sudoers.d/iec_controller "$scratch/control/conffiles" || fail "sudoers drop-in not a conffile"
grep -q 'adduser --system --group --home /var/lib/iec_controller' "$scratch/control/postinst" \
    || fail "postinst does not create the system user iec"
# adduser warns of a home directory that does not exist yet.
(( $(grep -n 'mkdir -p /var/lib/iec_controller' "$scratch/control/postinst" | cut -d: -f1) \
   < $(grep -n 'adduser --system' "$scratch/control/postinst" | cut -d: -f1) )) \
    || fail "postinst makes /var/lib/iec_controller after adduser"
pass "contents"

dpkg-deb -x "$deb" "$scratch/root"
root="$scratch/root"

# The sudoers rule: valid, for user iec, the date command only.
if command -v visudo >/dev/null; then
    visudo -cf "$root/etc/sudoers.d/iec_controller" >/dev/null || fail "visudo rejects the drop-in"
fi
rules="$(grep -v '^#' "$root/etc/sudoers.d/iec_controller" | grep -v '^$')"
[[ "$rules" == 'iec ALL=(root) NOPASSWD: /usr/bin/date +%s -s @*' ]] || fail "sudoers rules: $rules"
pass "sudoers drop-in"

# Lintian: no errors, and every program has its manual page.
lintian_out="$(lintian "$deb" 2>/dev/null || true)"
if grep -q '^E:' <<<"$lintian_out"; then
    fail "lintian errors:"; grep '^E:' <<<"$lintian_out"
elif grep -qE 'no-manual-page|manpage-has' <<<"$lintian_out"; then
    fail "lintian on the manual pages:"; grep -E 'no-manual-page|manpage-has' <<<"$lintian_out"
else
    pass "lintian: no errors ($(grep -c '^W:' <<<"$lintian_out" || true) warnings)"
fi

# The installed binaries need nothing from the build tree.
for bin in iec_controller iec104_master platform_sim; do
    if readelf -d "$root/usr/bin/$bin" | grep -qE 'RPATH|RUNPATH'; then fail "$bin has an RPATH"; fi
    if ldd "$root/usr/bin/$bin" | grep -q 'not found'; then fail "$bin: $(ldd "$root/usr/bin/$bin" | grep 'not found')"; fi
done

# The installed daemon runs in a working directory of its own.
work="$scratch/work"
mkdir -p "$work"
printf '[log]\nlog_level=info\n[iec104]\nallowed_masters=127.0.0.1\n' > "$work/iec_settings.ini"
(cd "$work" && exec "$root/usr/bin/iec_controller" 2>"$work/log") &
daemon_pid=$!
for _ in $(seq 1 200); do
    grep -q 'IEC Controller started' "$work/log" && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
done
if grep -q 'IEC Controller started' "$work/log" && [[ -f "$work/meters_for_scada.xml" ]]; then
    kill -TERM "$daemon_pid"
    status=0
    wait "$daemon_pid" || status=$?
    daemon_pid=
    if (( status == 0 )) && tail -1 "$work/log" | grep -q 'IEC Controller stopped'; then
        pass "installed daemon started in $work and stopped"
    else
        fail "installed daemon ended with $status"; cat "$work/log"
    fi
else
    fail "installed daemon did not start:"; cat "$work/log"
fi

# Without systemd, removing the package stops a running daemon by its PID.
if [[ ! -d /run/systemd/system ]]; then
    sed "s|^daemon=.*|daemon=$root/usr/bin/iec_controller|" "$scratch/control/prerm" >"$scratch/prerm"
    (cd "$work" && exec "$root/usr/bin/iec_controller" 2>>"$work/log") &
    daemon_pid=$!
    for _ in $(seq 1 200); do
        (( $(grep -c 'IEC Controller started' "$work/log") == 2 )) && break
        sleep 0.1
    done
    sh "$scratch/prerm" remove
    if pidof "$root/usr/bin/iec_controller" >/dev/null; then
        fail "prerm remove left the daemon running"
    else
        wait "$daemon_pid" || true
        daemon_pid=
        pass "prerm remove stopped the daemon by its PID"
    fi
fi

# The unit as installed.
unit_status=0
"$here/verify_unit.sh" "$root/usr/lib/systemd/system/iec_controller.service" "$root/usr/bin/iec_controller" \
    || unit_status=$?
if (( unit_status == 1 )); then fail "unit"; fi

if (( failures )); then
    echo "$failures check(s) failed"
    exit 1
fi
