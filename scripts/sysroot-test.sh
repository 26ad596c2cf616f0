#!/usr/bin/env bash
# Runs the quick tier (bash scripts/test.sh --quick) on another Debian release: makes a system
# root of that release with mmdebstrap, puts a clean clone of the current commit in its /root
# (mode 0700, as on a fresh install) and runs the tier there as root through chroot.
# With --as-user the system root has only git and sudo, and a user who may use sudo runs the
# tier from a clone in their home: test.sh installs everything else through sudo, as on a new
# machine of a developer who is not root. With --sanitized the tier is test.sh --sanitized (the
# quick tier, then the sanitizer build's tests); with --full the whole of test.sh runs there,
# its own system roots nested inside this one (about an hour).
#
# Usage:  bash scripts/sysroot-test.sh RELEASE [--as-user] [--sanitized | --full]
#                                       RELEASE e.g. trixie (Debian 13) or sid (unstable)
#         SYSROOT_DIR=<folder>  where the system roots and their cached base go
#                               (default build-sysroot)
#         SYSROOT_REFRESH=1     makes the base anew instead of taking the cached one
#
# Needs root (chroot and mounts) and Debian's archive: the base system root, with every package
# scripts/install-deps.sh asks for, comes from the mirror of the machine's own apt configuration.
# It is kept in the test command's cache (scripts/deps/cache.sh) as
# sysroot/<release>-base-<key>.tar, the key a hash of install-deps.sh, how the base is made, the
# archive entries and the day, so a second run that day needs no network and only unpacks it.
# The clone and the build are new each run; the compiler's cache (ccache) is the host's, mounted
# into the root, so a second run compiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

release=${1:-}
as_user=0
tier=--quick
for option in "${@:2}"; do
  case "$option" in
    --as-user) as_user=1 ;;
    --full) tier= ;;
    --sanitized) tier=--sanitized ;;
    *) release= ;;
  esac
done
if [ -z "$release" ] || [[ "$release" == -* ]]; then
  echo "usage: bash scripts/sysroot-test.sh RELEASE [--as-user] [--sanitized | --full]   (e.g. trixie, sid)" >&2
  exit 2
fi
user=builder
if [ "$(id -u)" -ne 0 ]; then
  echo "sysroot-test.sh: needs root (chroot, mount)" >&2
  exit 1
fi
repo=$(pwd)
commit=$(git rev-parse HEAD)
dir=$(realpath -m "${SYSROOT_DIR:-build-sysroot}")
root=$dir/$release
[ "$as_user" = 0 ] || root=$dir/$release-user
start=$SECONDS
mkdir -p "$dir"

# shellcheck source=deps/cache.sh
. scripts/deps/cache.sh
# shellcheck source=deps/sysroot-base.sh
. scripts/deps/sysroot-base.sh

make_base() {
  local base=$1 tmp entries=()
  mapfile -t entries < <(sysroot_entries "$release") || true
  if [ ${#entries[@]} -eq 0 ]; then
    echo "sysroot-test.sh: no Debian archive for '$release'" >&2
    return 1
  fi
  if ! command -v mmdebstrap >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
  fi
  # as root: every package install-deps.sh asks for is in the base; as a user: only git and
  # sudo (and useradd), the rest is left to the user's own run
  local hooks=(--include=git,ca-certificates
    --customize-hook='copy-in scripts/install-deps.sh /tmp'
    --customize-hook='chroot "$1" env DEBIAN_FRONTEND=noninteractive bash /tmp/install-deps.sh'
    --customize-hook='chroot "$1" apt-get clean')
  [ "$as_user" = 0 ] || hooks=(--include=git,ca-certificates,sudo,passwd)
  echo "making the $release base from: ${entries[*]}"
  tmp=$base.partial
  rm -f "$tmp"
  # The Release files' Valid-Until is not checked: a machine whose clock runs ahead (or an
  # unstable archive between two updates) would otherwise be refused. They are still signed.
  if ! mmdebstrap --variant=apt --format=tar "${hooks[@]}" \
      --aptopt='Acquire::Check-Valid-Until "false"' \
      "$release" "$tmp" "${entries[@]}"; then
    rm -f "$tmp"
    echo "sysroot-test.sh: could not make the $release system root (Debian's archive" \
      "unreachable, or a package missing there; mmdebstrap's output above)" >&2
    return 1
  fi
  mv "$tmp" "$base"
  cache_seal_file "$base"
}

unmount_all() {
  local m
  # innermost first
  for m in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount -l "$m" || true
  done
}
trap 'unmount_all; cache_give_back' EXIT

kind=base
[ "$as_user" = 0 ] || kind=user-base
base=$( { cat scripts/install-deps.sh; declare -f make_base; echo "$kind"; } | sysroot_base "$release" "$kind")
cache_lock "sysroot-$release-$kind"
if [ "${SYSROOT_REFRESH:-0}" = 1 ] || ! cache_sound_file "$base"; then
  t=$SECONDS
  sysroot_base_prune "$base"
  rm -f "$base" "$base.seal"
  make_base "$base"
  echo "TIME sysroot base $release $((SECONDS - t))s"
  cache_note "$release $kind root" built
else
  cache_note "$release $kind root" cached
fi

unmount_all
rm -rf "$root"
mkdir -p "$root"
tar -xf "$base" -C "$root"
home=/root
if [ "$as_user" = 1 ]; then
  home=/home/$user
  chroot "$root" useradd --create-home --shell /bin/bash --groups sudo "$user"
  # no password to type: the run has no terminal
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 0440 "$root/etc/sudoers.d/$user"
fi
git clone -q --no-local "$repo" "$root$home/skin"
git -C "$root$home/skin" checkout -q --detach "$commit"
[ "$as_user" = 0 ] || chroot "$root" chown -R "$user:$user" "$home/skin"

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# the whole test.sh makes system roots of its own in there, which wants /sys as well
[ -n "$tier" ] || { mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"; }
# The host's compiler cache: a compiler of another release hashes differently, so each release's
# builds find their own earlier results there. A user's builds get a folder they own.
ccache_dir=$SKIN_CACHE/ccache
[ "$as_user" = 0 ] || ccache_dir=$SKIN_CACHE/ccache-sysroot-user
mkdir -p "$ccache_dir" "$root/var/cache/skin-ccache"
[ "$as_user" = 0 ] || chown -R "$(chroot "$root" id -u "$user"):$(chroot "$root" id -g "$user")" "$ccache_dir"
mount --bind "$ccache_dir" "$root/var/cache/skin-ccache"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

who=root
run_as=()
if [ "$as_user" = 1 ]; then
  who="$user, who may use sudo"
  # by number, read in the system root: the host may not know the user or give sudo another id
  run_as=(--userspec="$(chroot "$root" id -u "$user"):$(chroot "$root" id -g "$user")"
    --groups="$(chroot "$root" id -G "$user" | tr ' ' ,)")
fi
echo "sysroot $release: $(chroot "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"'), commit $commit, as $who"
status=0
chroot "${run_as[@]}" "$root" /usr/bin/env -i HOME="$home" USER="${who%%,*}" LANG=C.UTF-8 \
  TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  CCACHE_DIR=/var/cache/skin-ccache \
  bash -c "cd ~/skin && bash scripts/test.sh $tier" || status=$?
# the run's own table and test times, for the test command's closing table
if [ -n "${SKIN_TIMINGS:-}" ] && [ -d "$root$home/skin/build/timings" ]; then
  rm -rf "$SKIN_TIMINGS/sysroot-$release"
  cp -r "$root$home/skin/build/timings" "$SKIN_TIMINGS/sysroot-$release"
  # a user's test command runs this stage through sudo: what it copied is the user's to remove
  chown -R "$(stat -c %u:%g "$SKIN_TIMINGS")" "$SKIN_TIMINGS/sysroot-$release"
fi
[ "$status" = 0 ] || exit "$status"
chroot "$root" dpkg-query -W -f='  ${Package} ${Version}\n' \
  g++ cmake libcurl4-openssl-dev libxml2-dev libicu-dev libgtest-dev clang 2>/dev/null || true
echo "TIME sysroot-test $release $((SECONDS - start))s"
