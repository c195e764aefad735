#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks, each printing its figures as ratios to a
# baseline measured in the same run, with its targets beside them; the run ends with every
# target's line, met or missed.
#
#   scripts/bench.sh              every benchmark at full size (the import and library benches
#                                 build libraries of 10,000 and 100,000 documents: an hour or more)
#   scripts/bench.sh --quick      the same benchmarks on smaller data (minutes; targets are set for
#                                 the full sizes, so read the quick figures as a trend only)
#   scripts/bench.sh NAME...      only the named benchmarks (see --list)
#   scripts/bench.sh --list       the benchmark names and their programs
#
# Not in the table, as it needs root (a network namespace of its own) and the release tolva only:
#   sudo python3 bench/daemon/gateway_prefixes.py [NAME...]   a device's first tries into the
#                                 gateway past floods from many prefixes (--list; about 20 minutes)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

b=build/release
gui_env=(env WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
  GDK_BACKEND=x11 NO_AT_BRIDGE=1)
# name | folder/program | full-size arguments | quick arguments
# Arguments starting with @gui run the program under a private X server with the GUI environment.
table=(
  "cli|cli/cli_bench||--rounds 30"
  "click|cli/click_bench||--rounds 30"
  "session|cli/session_bench||--rounds 30"
  "extract|cli/extract_bench||--rounds 3"
  "fullpage|cli/fullpage_bench||--rounds 3"
  "download-upload|cli/transfer_bench||--rounds 2"
  "video|cli/video_bench||--rounds 2"
  "debug-export|cli/debug_export_bench||--smoke"
  "daemon|daemon/daemon_bench||"
  "upload-staging|daemon/daemon_transfer_bench||"
  "gateway|daemon/gateway_bench||"
  "audit|audit/audit_bench||"
  "frame|frame/bench_frame||--benchmark_min_time=0.05"
  "trace|trace/bench_trace||--smoke"
  "trace-export|trace/bench_trace_export||--smoke"
  "bridge|bridge/bridge_bench||"
  "automation|automation/automation_bench||"
  "agent-live|agent/agent_live_bench||--smoke"
  "agent-files|agent/agent_files_bench||--smoke"
  "agent-idle|agent/agent_idle_bench||--seconds 10"
  "desktop-log|desktop/desktop_log_bench||"
  "desktop-start|desktop/desktop_start_bench|@gui 7|@gui 3"
  "drop-window|desktop/drop_window_bench|@gui|@gui --size-mib 40"
  "downloads|downloads/downloads_bench||--mib 20"
  "capture-load|downloads/capture_load_bench|@gui|@gui --smoke"
  "library|library/library_bench||--documents 10000"
  "commands|commands/commands_bench||"
  "byte-array|commands/byte_array_bench||--size-mib 8"
  "dropped-files|commands/dropped_files_bench||--size-mib 40 --rounds 1"
  "import|import/import_bench|--dir /dev/shm|--dir /dev/shm --sizes 300,1000"
  "zotero-preview|import/zotero_preview_bench||--items 2000"
  "import-harness|import/import_harness_bench||--sizes 300,1000"
  "update-extract|update/update_extract_bench||--smoke"
  "update-hint|update/update_hint_bench||--rounds 30"
  "skill-sync|update/skill_sync_bench||--rounds 10"
)

# scripts/bench.sh --check-programs FOLDER/PROGRAM...: the build's benchmark programs (the test that
# keeps this table honest passes them); every row must name one of them and each must have a row.
if [ "${1:-}" = --check-programs ]; then
  shift
  status=0
  for row in "${table[@]}"; do
    IFS='|' read -r name exe _ _ <<<"$row"
    found=0
    for p in "$@"; do [ "$p" = "$exe" ] && found=1; done
    if [ $found = 0 ]; then echo "bench.sh: row $name names $exe, which the build does not define" >&2; status=1; fi
  done
  for p in "$@"; do
    found=0
    for row in "${table[@]}"; do
      IFS='|' read -r _ exe _ _ <<<"$row"
      [ "$p" = "$exe" ] && found=1
    done
    if [ $found = 0 ]; then echo "bench.sh: the benchmark $p has no row" >&2; status=1; fi
  done
  exit $status
fi

quick=0
names=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --list)
      for row in "${table[@]}"; do
        IFS='|' read -r name exe _ _ <<<"$row"
        printf '%-16s %s/bench/%s\n' "$name" "$b" "$exe"
      done
      exit 0
      ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option $arg (see --help)" >&2; exit 1 ;;
    *) names+=("$arg") ;;
  esac
done

for n in "${names[@]}"; do
  found=0
  for row in "${table[@]}"; do [ "${row%%|*}" = "$n" ] && found=1; done
  if [ $found = 0 ]; then echo "bench.sh: no benchmark named $n (see --list)" >&2; exit 1; fi
done

bash scripts/setup.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
wanted() {
  ((${#names[@]} == 0)) && return 0
  local n
  for n in "${names[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}
targets=(tolva quillary-browser-host)
for row in "${table[@]}"; do
  IFS='|' read -r name exe _ _ <<<"$row"
  wanted "$name" || continue
  targets+=("$(basename "$exe")")
  [ "$name" = desktop-start ] && targets+=(quillary desktop_bare_webview)
done
cmake --build --preset release --target "${targets[@]}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
for row in "${table[@]}"; do
  IFS='|' read -r name exe full small <<<"$row"
  wanted "$name" || continue
  args=$full
  [ $quick = 1 ] && args=$small
  cmd=("$b/bench/$exe")
  if [[ $args == @gui* ]]; then
    args=${args#@gui}
    cmd=("${gui_env[@]}" xvfb-run -a -s "-screen 0 1280x900x24" "$b/bench/$exe")
    # The desktop start compares the real program with a bare webview under one X server.
    [ "$name" = desktop-start ] && cmd+=("$b/bin/quillary" "$b/bench/desktop/desktop_bare_webview")
  fi
  echo
  echo "=== $name ($b/bench/$exe ${args# })"
  # shellcheck disable=SC2086
  if ! "${cmd[@]}" $args | tee "$logs/$name"; then failed+=("$name"); fi
done

echo
echo "=== targets"
for row in "${table[@]}"; do
  name=${row%%|*}
  [ -f "$logs/$name" ] || continue
  lines=$(sed -n '/^targets:$/,$p' "$logs/$name" | sed -n 's/^  //p')
  if [ -n "$lines" ]; then
    sed "s/^/$name: /" <<<"$lines"
  else
    echo "$name: no target"
  fi
done
echo
if ((${#failed[@]})); then
  echo "benchmarks that did not finish: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
