#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks, each printing its figures as ratios to a
# baseline measured in the same run, with its target beside them.
#
#   scripts/bench.sh              every benchmark at full size (the import and library benches
#                                 build libraries of 10,000 and 100,000 documents: an hour or more)
#   scripts/bench.sh --quick      the same benchmarks on smaller data (minutes; targets are set for
#                                 the full sizes, so read the quick figures as a trend only)
#   scripts/bench.sh NAME...      only the named benchmarks (see --list)
#   scripts/bench.sh --list       the benchmark names
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=0
names=()
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --list) list=1 ;;
    -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "bench.sh: unknown option $arg (see --help)" >&2; exit 1 ;;
    *) names+=("$arg") ;;
  esac
done

b=build/release
gui_env=(env WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1
  GDK_BACKEND=x11 NO_AT_BRIDGE=1)
# name | folder/executable | full-size arguments | quick arguments
table=(
  "cli|cli/cli_bench||--rounds 30"
  "click|cli/click_bench||--rounds 30"
  "extract|cli/extract_bench||--rounds 3"
  "fullpage|cli/fullpage_bench||--rounds 3"
  "daemon|daemon/daemon_bench||"
  "transfer|daemon/daemon_transfer_bench||"
  "gateway|daemon/gateway_bench||"
  "audit|audit/audit_bench||"
  "frame|frame/bench_frame||--benchmark_min_time=0.05"
  "trace|trace/trace_bench||"
  "bridge|bridge/bridge_bench||"
  "automation|automation/automation_bench||"
  "desktop-log|desktop/desktop_log_bench||"
  "desktop-start|desktop/desktop_start_bench|@gui 7|@gui 3"
  "library|library/library_bench||--documents 10000"
  "commands|commands/commands_bench||"
  "byte-array|commands/byte_array_bench||--size-mib 8"
  "import|import/import_bench|--dir /dev/shm|--dir /dev/shm --sizes 300,1000"
  "zotero-preview|import/zotero_preview_bench||--items 2000"
  "import-harness|import/import_harness_bench||--sizes 300,1000"
  "update-hint|update/update_hint_bench||--rounds 30"
  "skill-sync|update/skill_sync_bench||--rounds 10"
)

if [ "${list:-0}" = 1 ]; then
  for row in "${table[@]}"; do echo "${row%%|*}"; done
  exit 0
fi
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

failed=()
for row in "${table[@]}"; do
  IFS='|' read -r name exe full small <<<"$row"
  wanted "$name" || continue
  args=$full
  [ $quick = 1 ] && args=$small
  echo
  echo "=== $name ($b/bench/$exe $args)"
  cmd=("$b/bench/$exe")
  if [[ $args == @gui* ]]; then
    # The desktop start compares the real program with a bare webview under one X server.
    cmd=("${gui_env[@]}" xvfb-run -a -s "-screen 0 1280x900x24" "$b/bench/$exe" "$b/bin/quillary"
      "$b/bench/desktop/desktop_bare_webview")
    args=${args#@gui}
  fi
  # shellcheck disable=SC2086
  if ! "${cmd[@]}" $args; then failed+=("$name"); fi
done
echo
if ((${#failed[@]})); then
  echo "benchmarks that did not finish: ${failed[*]}"
  exit 1
fi
echo "all benchmarks ran"
