#!/bin/sh
# Builds the IEC 104 fuzz targets with libFuzzer (not part of the normal
# build) and runs one of them.
# Usage: scripts/fuzz.sh [seconds] [apdu|session|reading|meters|settings]    (default: 600 apdu)
#   apdu     the APDU stream reader and the ASDU decoder, in-process
#   session  a running server fed each input over one loopback connection
#   reading  the reader of readings from the bus, checked against Qt's JSON parser
#   meters   the reader of meters_for_scada.xml, checked by writing back what it read
#   settings a settings write request from the bus, its result written to the meter file
#            and read back
# The growing corpus lives in build-fuzz/corpus-TARGET; findings (crash-*,
# leak-*, timeout-*) land in build-fuzz/findings/. fuzz/corpus/TARGET holds
# the small seed corpus that is kept in the repository.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
seconds=${1:-600}
target=${2:-apdu}

missing=""
for pkg in clang-14 libfuzzer-14-dev qtbase5-dev pkg-config libsimdjson-dev libpugixml-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
fi

extra=""
mkdir -p "$out/corpus-$target" "$out/findings" "$out/moc"
src="$root/iec60870"
flags="-std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
qt_cflags=$(pkg-config --cflags Qt5Core Qt5Network)
qt_libs=$(pkg-config --libs Qt5Core Qt5Network)
codec="$src/apdu.cpp $src/apdu_reader.cpp $src/asdu.cpp $src/object_codec.cpp \
  $src/information_object.cpp $src/cp56time2a.cpp $src/types.cpp"

case "$target" in
apdu)
  sources="$root/fuzz/apdu_fuzzer.cpp $codec"
  ;;
session)
  moc=$(pkg-config --variable=host_bins Qt5Core)/moc
  sources="$root/fuzz/session_fuzzer.cpp $codec $src/apci_session.cpp \
    $src/server_connection.cpp $src/server.cpp $src/tls_listener.cpp $src/tls_files.cpp \
    $src/refusal_log.cpp"
  for h in apci_session connection server_connection server tls_listener refusal_log; do
    "$moc" "$src/$h.h" -o "$out/moc/moc_$h.cpp"
    sources="$sources $out/moc/moc_$h.cpp"
  done
  ;;
reading)
  sources="$root/fuzz/reading_fuzzer.cpp $root/model/reading_parser.cpp $root/model/reading_values.cpp \
    $root/model/model_convertors.cpp"
  qt_libs="$qt_libs -lsimdjson"
  # Qt's JSON parser, the reference here, leaks the value that a repeated key replaces
  # when it is an object or array; that is not ours to find.
  extra="-detect_leaks=0"
  ;;
meters)
  sources="$root/fuzz/meters_file_fuzzer.cpp $root/config/meters_file.cpp $root/config/xml_text.cpp \
    $root/config/meters_file_writer.cpp $root/config/meter.cpp $root/model/iec_obis.cpp"
  qt_libs="$qt_libs -lpugixml -lsimdjson"
  ;;
settings)
  # The whole configuration folder: the write, the file text and its reader.
  moc=$(pkg-config --variable=host_bins Qt5Core)/moc
  sources="$root/fuzz/settings_fuzzer.cpp $root/config/*.cpp $root/model/iec_obis.cpp"
  for h in config_writer iec_controller_configurator; do
    "$moc" "$root/config/$h.h" -o "$out/moc/moc_$h.cpp"
    sources="$sources $out/moc/moc_$h.cpp"
  done
  qt_libs="$qt_libs -lpugixml -lsimdjson"
  # Qt's JSON parser, which reads the request, leaks as under reading.
  extra="-detect_leaks=0"
  ;;
*)
  echo "unknown target: $target" >&2
  exit 2
  ;;
esac

# shellcheck disable=SC2086
clang++-14 $flags -I"$root" -I"$src" $qt_cflags $sources $qt_libs -o "$out/${target}_fuzzer"

cd "$out/findings"
# Leaks left to Qt's parser are not looked for at the exit either.
case "$extra" in *detect_leaks=0*) export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" ;; esac
# shellcheck disable=SC2086
exec "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len=1024 -timeout=30 $extra \
  -print_final_stats=1 "$out/corpus-$target" "$root/fuzz/corpus/$target"
