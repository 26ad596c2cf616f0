#!/usr/bin/env bash
# Runs each fuzz target, or one, for a bounded time on its seed corpora.
# Usage: bash fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET]
#        bash fuzz/run.sh TARGET [SECONDS]      (build-fuzz, 20 seconds by default)
# New inputs go to BUILD_DIR/fuzz-corpus/<target>/ (kept between runs, so a
# longer run picks up where the last one stopped); a crashing input is saved
# as BUILD_DIR/fuzz-artifacts/<target>-crash-<sha1> and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# target, dictionary, largest input, seed folders
targets=(
  "json_fuzz fuzz/json.dict 16384 tests/data/json fuzz/seeds/json"
  "skin_list_fuzz fuzz/html.dict 65536 tests/data/pages fuzz/seeds/pages"
  "decode_declared_fuzz fuzz/html.dict 16384 fuzz/seeds/declared tests/data/pages"
  "content_coding_fuzz fuzz/coding.dict 65536 fuzz/seeds/coded"
)

names=" "
for row in "${targets[@]}"; do names="$names${row%% *} "; done
if [[ $# -ge 1 && "$names" == *" $1 "* ]]; then
  build=build-fuzz
  seconds=${2:-20}
  only=$1
elif [[ $# -ge 2 ]]; then
  build=$1
  seconds=$2
  only=${3:-}
  if [[ -n "$only" && "$names" != *" $only "* ]]; then
    echo "fuzz: no target $only; the targets are:$names" >&2
    exit 2
  fi
else
  echo "usage: bash fuzz/run.sh BUILD_DIR SECONDS [TARGET] | bash fuzz/run.sh TARGET [SECONDS]" >&2
  echo "targets:$names" >&2
  exit 2
fi

mkdir -p "$build/fuzz-artifacts"

# One target's run; its output goes to its log, a summary to standard output.
run_target() {
  local target=$1 dict=$2 max_len=$3 seeds=$4 corpus log status=0
  corpus="$build/fuzz-corpus/$target"
  log="$build/fuzz-artifacts/$target.log"
  mkdir -p "$corpus"
  # The same rules as the sanitizer build: any report ends the run, leaks count.
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -dict="$dict" -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" $seeds >"$log" 2>&1 || status=$?
  echo "fuzz: $target for ${seconds}s: $(grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | tr '\n' ' ')"
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    echo "fuzz: $target failed (status $status); the input is in $build/fuzz-artifacts/" >&2
    return 1
  fi
}

# Each target is one process on one processor: as many run at once as there are processors
# (FUZZ_JOBS), each for its full time, so the run takes a fraction of the targets' sum.
jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
running=0
for row in "${targets[@]}"; do
  read -r target dict max_len seeds <<<"$row"
  [[ -z "$only" || "$target" == "$only" ]] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" "$dict" "$max_len" "$seeds" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" = 0 ] || exit 1
