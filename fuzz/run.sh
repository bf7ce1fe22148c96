#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over a scratch copy of its seed
# corpus (the seeds themselves are replayed first). A crash, a run over 5 s
# or an allocation over 256 MiB ends the target with an error and fails the
# script. Usage: fuzz/run.sh [seconds per target, default 30] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
bin=build/fuzz/fuzz
work=$(mktemp -d)
export TMPDIR="$work"
trap 'rm -rf "$work"' EXIT
status=0
shift || true
targets=("$@")
((${#targets[@]})) || targets=(readers datafile index_load
  args_pivotplan args_dmbalance args_hashindex)
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  echo "== fuzz_$target: ${seconds}s"
  # The programs print usage texts and answers; libFuzzer keeps its own
  # messages and the sanitizers' reports on a copy of stderr. A program that
  # ends itself with exit() leaves its memory to the process's end, which the
  # argument fuzzer replaces by unwinding: leaks are checked by the unit
  # tests under the sanitizers instead.
  quiet=() envs=()
  if [[ $target == args_* ]]; then
    quiet=(-close_fd_mask=3 -detect_leaks=0)
    envs=(ASAN_OPTIONS=detect_leaks=0)
  fi
  if ! env "${envs[@]}" "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=5 \
      -malloc_limit_mb=256 -rss_limit_mb=2048 -print_final_stats=1 \
      "${quiet[@]}" \
      -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" \
      > "$work/$target.log" 2>&1; then
    status=1
    grep -E 'ERROR|SUMMARY|runtime error' "$work/$target.log" | head -n 20
    ls "$work" | grep -E "^$target-(crash|leak|timeout|oom)-" | while read -r f; do
      cp "$work/$f" "build/fuzz/$f" && echo "saved build/fuzz/$f"
    done
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
done
exit $status
