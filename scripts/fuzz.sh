#!/usr/bin/env bash
# Builds the protocol frame fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) as a small
# separate build and runs it for a bounded time. Any crash or broken round trip fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

seconds=${QUILLARY_FUZZ_SECONDS:-60}
cxx=${QUILLARY_FUZZ_CXX:-clang++}
out=build/fuzz
mkdir -p "$out/obj" "$out/corpus"

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root"
  launcher=(ccache)
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Wall -Wno-unused-parameter
  # Supplies std::expected where the compiler cannot use libstdc++'s own (clang < 16).
  -I"$root/tolva/protocol/fuzz/compat"
  -I"$root")

sources=(common/json/*.cpp tolva/protocol/*.cpp tolva/protocol/fuzz/frame_fuzz.cpp)
objects=()
pids=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(echo "$src" | tr / _).o"
  objects+=("$obj")
  "${launcher[@]}" "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
  if ((${#pids[@]} >= 4)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
"$cxx" "${flags[@]}" "${objects[@]}" -lfmt -o "$out/frame_fuzz"

log="$out/frame_fuzz.log"
if ! "$out/frame_fuzz" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
    -dict=tolva/protocol/fuzz/frame.dict -artifact_prefix="$out/" \
    "$out/corpus" tolva/protocol/fuzz/corpus >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "frame fuzzer: FAILED (log: $log)"
  exit 1
fi
grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
echo "frame fuzzer: no failures in ${seconds}s"
