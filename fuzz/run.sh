#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/<name>_fuzz.cpp, with the project
# sources it needs listed one per line in fuzz/<name>.sources) with clang and
# runs each for a short while. Usage: fuzz/run.sh [SECONDS] [BUILD_DIR]
# The fuzzed code stays free of std::expected: clang 14 cannot compile it.
set -euo pipefail
secs=${1:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$top/build-fuzz}
mkdir -p "$out"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I"$top/src" -I"$top")
status=0
for target in "$top"/fuzz/*_fuzz.cpp; do
  [ -e "$target" ] || continue
  name=$(basename "$target" .cpp)
  srcs=()
  list="$top/fuzz/${name%_fuzz}.sources"
  if [ -f "$list" ]; then
    while read -r line; do [ -n "$line" ] && srcs+=("$top/$line"); done < "$list"
  fi
  libs=()
  [ -f "$top/fuzz/${name%_fuzz}.libs" ] && read -r -a libs < "$top/fuzz/${name%_fuzz}.libs"
  echo "fuzz: building $name" >&2
  clang++ "${flags[@]}" "$target" "${srcs[@]}" "${libs[@]}" -o "$out/$name"
  mkdir -p "$out/corpus-$name"
  echo "fuzz: running $name for ${secs}s" >&2
  if ! "$out/$name" -max_total_time="$secs" -max_len=4096 -print_final_stats=1 "$out/corpus-$name" > "$out/$name.log" 2>&1; then
    echo "fuzz: $name FAILED" >&2; tail -n 40 "$out/$name.log" >&2; status=1
  else
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.log" | grep -o '[0-9]*$' || echo '?') runs)" >&2
  fi
done
exit $status
