#!/usr/bin/env bash
# Runs every fuzz target of a VELORA_FUZZ build: first the inputs kept in fuzz/regressions/<target>/
# (each once), then fresh fuzzing from the seeds in fuzz/corpus/<target>/ for a bounded time.
# Exits non-zero when any target crashes, hangs, runs out of memory or trips a sanitizer; the
# input that did it is left in <build>/fuzz-artifacts/<target>/.
#
#   scripts/run-fuzzers.sh <build dir> [seconds per target, default 60]
set -uo pipefail
shopt -s nullglob

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: run-fuzzers.sh <build dir> [seconds]}" && pwd)
seconds=${2:-60}

targets=(config_loader cleaners sql_scan segment_expressions)
declare -A dictionaries=(
  [config_loader]=config_loader.dict [cleaners]=cleaners.dict
  [sql_scan]=sql.dict [segment_expressions]=sql.dict)

# DuckDB keeps caches across statements, so libFuzzer's leak check after every input would scan the
# whole heap each time (a quarter of the speed) without telling a cache from a leak; leaks of that
# target are still reported when the process exits.
declare -A extra_options=([segment_expressions]=-detect_leaks=0)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:alloc_dealloc_mismatch=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/fuzz_$target"
  artifacts="$build/fuzz-artifacts/$target"
  corpus="$build/fuzz-corpus/$target"  # grows across local runs; the committed seeds stay as they are
  log="$build/fuzz-logs/$target.log"
  mkdir -p "$artifacts" "$corpus" "$(dirname "$log")"
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/")
  dictionary="$here/fuzz/${dictionaries[$target]}"
  [[ -f "$dictionary" ]] && options+=(-dict="$dictionary")
  [[ -n "${extra_options[$target]:-}" ]] && options+=("${extra_options[$target]}")

  regressions=("$here/fuzz/regressions/$target"/*)
  if ((${#regressions[@]})); then
    if ! "$binary" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $target FAILED on a kept regression input; log: $log"
      tail -n 60 "$log"
      failed+=("$target")
      continue
    fi
    echo "fuzz: $target passes its ${#regressions[@]} regression input(s)"
  fi

  if "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$corpus" "$here/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    echo "fuzz: $target ok (${runs:-?} runs in ${seconds}s)"
  else
    echo "fuzz: $target FAILED; log: $log, input in $artifacts/"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
