#!/bin/sh
# Builds the IEC 104 frame/ASDU fuzz target with libFuzzer and runs it.
# Usage: scripts/fuzz.sh [seconds]   (default 600)
# Findings (crash-*, leak-*, timeout-*) land in build-fuzz/findings/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
seconds=${1:-600}

for pkg in clang-14 libfuzzer-14-dev qtbase5-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || apt-get install -y "$pkg"
done

mkdir -p "$out/corpus" "$out/findings"
src="$root/iec60870"
clang++-14 -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$root" $(pkg-config --cflags Qt5Core) \
  "$root/fuzz/apdu_fuzzer.cpp" "$src/apdu.cpp" "$src/apdu_reader.cpp" "$src/asdu.cpp" \
  "$src/object_codec.cpp" "$src/information_object.cpp" "$src/cp56time2a.cpp" "$src/types.cpp" \
  $(pkg-config --libs Qt5Core) -o "$out/apdu_fuzzer"

cd "$out/findings"
exec "$out/apdu_fuzzer" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
  "$out/corpus" "$root/fuzz/corpus"
