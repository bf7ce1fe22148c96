#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over a scratch copy of its seed
# corpus (the seeds themselves are replayed first). A crash, a run over 5 s
# or an allocation over 256 MiB ends the target with an error and fails the
# script. Usage: fuzz/run.sh [seconds per target, default 30] [targets...]
# FUZZ_BUILD_DIR names another build of the "fuzz" preset's settings
# (default build/fuzz); logs and failing inputs are saved there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=${FUZZ_BUILD_DIR:-build/fuzz}
bin=$out/fuzz
work=$(mktemp -d)
export TMPDIR="$work"
trap 'rm -rf "$work"' EXIT
status=0
shift || true
targets=("$@")
((${#targets[@]})) || targets=(readers vector_files datafile index_load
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
    cp "$work/$target.log" "$out/$target.log"
    grep -E 'ERROR|SUMMARY|runtime error' "$work/$target.log" | head -n 20
    grep -A 30 -E 'ERROR: (libFuzzer|AddressSanitizer)' "$work/$target.log" |
      grep -E '^ +#[0-9]+ ' | head -n 15 || true
    fails=0
    for f in $(ls "$work" | grep -E "^$target-(crash|leak|timeout|oom)-"); do
      cp "$work/$f" "$out/$f" && echo "saved $out/$f"
      # The argument fuzzers run whole programs, whose globals live on from
      # one input to the next; what fails only after others is reported for
      # a look, what fails on its own fails the run.
      if [[ $target == args_* ]] && env "${envs[@]}" "$bin/fuzz_$target" \
          -timeout=5 -malloc_limit_mb=256 "${quiet[@]}" "$work/$f" \
          > "$work/$f.replay" 2>&1; then
        echo "not reproducible on its own (log: $out/$target.log)"
      else
        fails=1
      fi
    done
    # A failure without an input (one at exit, say) fails the run too.
    if ((fails)) || ! ls "$work" | grep -qE "^$target-(crash|leak|timeout|oom)-"; then
      status=1
    fi
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
done
exit $status
