# shellcheck shell=bash
# Where the test command's time goes: each stage's seconds and what it took from a cache.
#
# Usage (sourced):  . scripts/deps/timings.sh
#   SKIN_TIMINGS=<folder>   where the records go (test.sh sets it; a script run alone records
#                           nothing and runs its stages as they are)
#   timed NAME COMMAND...   runs COMMAND as the stage NAME: its seconds, how busy the machine's
#                           processors were meanwhile, the cache notes it left (cache_note,
#                           scripts/deps/cache.sh) and, when it compiled, how many compilations
#                           ccache answered, go to $SKIN_TIMINGS/stages
#   junit_file NAME         a path for ctest --output-junit, read by the closing table

# The processors' busy and total time since boot, in clock ticks (/proc/stat's first line).
cpu_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t; exit }' /proc/stat; }

timed() {
  local name=$1 start=$SECONDS notes_before=0 notes hits=0 misses=0 line source status=0
  local busy0 total0 busy1 total1 busy=- errexit=$-
  shift
  if [ -z "${SKIN_TIMINGS:-}" ]; then
    "$@"
    return
  fi
  [ ! -f "$SKIN_TIMINGS/sources" ] || notes_before=$(wc -l < "$SKIN_TIMINGS/sources")
  if command -v ccache >/dev/null && [ -n "${CCACHE_DIR:-}" ]; then ccache -z >/dev/null 2>&1 || true; fi
  read -r busy0 total0 < <(cpu_ticks)
  echo "== stage: $name"
  # In a subshell that is not part of a condition, so that `set -e` holds inside a function too.
  set +e
  (set -e; "$@")
  status=$?
  [[ $errexit != *e* ]] || set -e
  read -r busy1 total1 < <(cpu_ticks)
  [ "$total1" -le "$total0" ] || busy="$(( (busy1 - busy0) * 100 / (total1 - total0) ))%"
  notes=$( [ ! -f "$SKIN_TIMINGS/sources" ] || tail -n +$((notes_before + 1)) "$SKIN_TIMINGS/sources" |
    awk -F'\t' '{ printf "%s%s: %s", (NR > 1 ? "; " : ""), $1, $2 }')
  if command -v ccache >/dev/null && [ -n "${CCACHE_DIR:-}" ]; then
    while read -r line; do
      case "$line" in
        direct_cache_hit* | preprocessed_cache_hit*) hits=$((hits + ${line##*[[:space:]]})) ;;
        cache_miss*) misses=$((misses + ${line##*[[:space:]]})) ;;
      esac
    done < <(ccache --print-stats 2>/dev/null)
  fi
  source=$notes
  if [ $((hits + misses)) -gt 0 ]; then
    line="compiled $misses of $((hits + misses)) (ccache: $hits)"
    [ "$misses" -gt 0 ] || line="cached: all $hits compilations from ccache"
    source=${source:+$source; }$line
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" $((SECONDS - start)) "$status" "${source:--}" "$busy" >> "$SKIN_TIMINGS/stages"
  return "$status"
}

junit_file() {
  if [ -n "${SKIN_TIMINGS:-}" ]; then
    echo "--output-junit"
    echo "$SKIN_TIMINGS/junit-$1.xml"
  fi
}
