#!/usr/bin/env bash
# The test command's kept builds (scripts/deps/cache.sh): a sealed folder or file is taken only
# while every file is as it was sealed; a half-written one (no seal) or a changed one is not.
set -uo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
SKIN_CACHE=$work/cache
# shellcheck source=../../scripts/deps/cache.sh
. "$(dirname "$0")/../../scripts/deps/cache.sh"
failed=0 passed=0
check() {   # WANT(sound|unsound) LABEL COMMAND...
  local want=$1 label=$2 got=unsound
  shift 2
  "$@" && got=sound
  if [ "$got" = "$want" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $label: $got, want $want"; fi
}
fresh() { rm -rf "$work/d"; mkdir -p "$work/d/lib"; echo a > "$work/d/lib/x.a"; echo b > "$work/d/y.h"; }

fresh; check unsound "never sealed (half-written)" cache_sound "$work/d"
fresh; cache_seal "$work/d"; check sound "sealed, untouched" cache_sound "$work/d"
fresh; cache_seal "$work/d"; echo c >> "$work/d/lib/x.a"; check unsound "a file changed" cache_sound "$work/d"
fresh; cache_seal "$work/d"; rm "$work/d/y.h"; check unsound "a file removed" cache_sound "$work/d"
fresh; cache_seal "$work/d"; : > "$work/d/lib/new.a"; check unsound "a file added" cache_sound "$work/d"
fresh; cache_seal "$work/d"; : > "$work/d/.seal.partial"; check sound "a seal being written beside" cache_sound "$work/d"
fresh; cache_seal "$work/d"; echo broken > "$work/d/.seal"; check unsound "the seal itself changed" cache_sound "$work/d"
echo base > "$work/f.tar"
check unsound "file never sealed" cache_sound_file "$work/f.tar"
cache_seal_file "$work/f.tar"; check sound "file sealed" cache_sound_file "$work/f.tar"
echo more >> "$work/f.tar"; check unsound "file changed" cache_sound_file "$work/f.tar"
rm "$work/f.tar"; check unsound "file gone, seal left" cache_sound_file "$work/f.tar"

# A lock: taken twice by one process without waiting on itself; another process waits for it.
check sound "a lock taken twice by one process" timeout 5 bash -c ". '$(dirname "$0")/../../scripts/deps/cache.sh'; cache_lock shared; cache_lock shared"
cache_lock shared
check unsound "a lock another process holds" timeout 1 bash -c ". '$(dirname "$0")/../../scripts/deps/cache.sh'; cache_lock shared"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
