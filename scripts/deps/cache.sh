# shellcheck shell=bash
# The test command's caches, kept outside the clone so that a second clone on the same machine
# finds them: ccache's folder, the Windows libraries, the portable build's libcurl and the system
# roots' bases. Each cached thing is kept under a key made of what it is built from, and sealed
# with a list of its files' hashes once it is whole; a thing whose seal is missing (half-written)
# or does not match (corrupt) is rebuilt, never used.
#
# Usage (sourced):  . scripts/deps/cache.sh
#   $SKIN_CACHE                    the folder (SKIN_CACHE, or ~/.cache/skin_downloader)
#   cache_lock NAME                waits until no other run holds NAME, then holds it until exit
#   cache_seal DIR | cache_sound DIR    seal a finished folder / is it whole and unchanged?
#   cache_seal_file F | cache_sound_file F   the same for one file (a system root's base)
#   cache_note WHAT built|cached   one line for the test command's closing table
#   cache_give_back                files made here by root, given to the cache's owner

SKIN_CACHE=${SKIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/skin_downloader}
mkdir -p "$SKIN_CACHE"
SKIN_CACHE=$(cd "$SKIN_CACHE" && pwd)
export SKIN_CACHE

# flock on a file of the cache: two runs on one machine build a shared thing one after the other.
# A lock this process holds already is not asked for again (flock would wait on itself: each
# opening of the file is a lock of its own).
declare -gA CACHE_LOCKS=()
cache_lock() {
  [ -z "${CACHE_LOCKS[$1]:-}" ] || return 0
  local fd
  exec {fd}>"$SKIN_CACHE/$1.lock"
  flock "$fd"
  CACHE_LOCKS[$1]=$fd
}

cache_seal() {
  (cd "$1" && find . -type f ! -name .seal ! -name .seal.partial -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) > "$1/.seal.partial"
  mv "$1/.seal.partial" "$1/.seal"
}

cache_sound() {
  [ -f "$1/.seal" ] || return 1
  local now
  now=$(cd "$1" && find . -type f ! -name .seal ! -name .seal.partial -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
  [ "$now" = "$(cat "$1/.seal")" ]
}

cache_seal_file() { sha256sum < "$1" > "$1.seal"; }

cache_sound_file() { [ -f "$1" ] && [ -f "$1.seal" ] && [ "$(sha256sum < "$1")" = "$(cat "$1.seal")" ]; }

# The test command hands SKIN_TIMINGS to every stage; a script run alone writes nothing.
cache_note() {
  [ -z "${SKIN_TIMINGS:-}" ] || printf '%s\t%s\n' "$1" "$2" >> "$SKIN_TIMINGS/sources"
  echo "cache: $1: $2"
}

# A stage run through sudo writes as root into a user's cache: what it made is given back to
# whoever owns the cache folder, so the user's next run can write there too.
cache_give_back() {
  [ "$(id -u)" -eq 0 ] || return 0
  local owner
  owner=$(stat -c %u:%g "$SKIN_CACHE")
  [ "$owner" = 0:0 ] || chown -R "$owner" "$SKIN_CACHE"
}
