# shellcheck shell=bash
# What scripts/sysroot-test.sh and scripts/linux-release-test.sh share to make a system root of
# a Debian release: the archive entries, as the machine's apt sees them.
#
# Usage (sourced):  . scripts/deps/sysroot-base.sh
#                   sysroot_entries RELEASE    prints one "deb URI SUITE main" line per entry
#                   sysroot_base RELEASE KIND  where the cached base of that kind goes: a path
#                     under $SKIN_CACHE/sysroot named by a key of what makes it (the text on
#                     standard input: the caller's recipe), the archive entries, this file and
#                     the day, so a base is made anew each day and whenever its recipe changes
#                   sysroot_base_prune PATH    removes the other bases of PATH's release and kind
# Needs scripts/deps/cache.sh sourced first.

# The Debian archive and its security archive as the machine's apt sees them: apt's own reading
# of its source entries (any format), so nothing about a mirror is written here.
archive_uri() {   # label: Debian or Debian-Security
  apt-get indextargets --format '$(REPO_URI) $(LABEL)' 'Identifier: Packages' 2>/dev/null |
    awk -v label="$1" '$2 == label { print $1; exit }'
}

# The release itself, and for a stable release its updates and its security archive.
sysroot_entries() {
  local release=$1 mirror security
  mirror=$(archive_uri Debian)
  security=$(archive_uri Debian-Security)
  if [ -z "$mirror" ]; then
    echo "the machine's apt configuration names no Debian archive to take packages for" \
      "'$release' from (see apt-get indextargets)" >&2
    return 1
  fi
  echo "deb $mirror $release main"
  case "$release" in
    sid | unstable | experimental) ;;
    *)
      echo "deb $mirror $release-updates main"
      [ -z "$security" ] || echo "deb $security $release-security main"
      ;;
  esac
}

sysroot_base() {
  local release=$1 kind=$2 key
  key=$( { cat; sysroot_entries "$release"; cat "${BASH_SOURCE[0]}"; date -u +%F; } | sha256sum | cut -c1-12)
  mkdir -p "$SKIN_CACHE/sysroot"
  echo "$SKIN_CACHE/sysroot/$release-$kind-$key.tar"
}

sysroot_base_prune() {
  local keep=$1 f
  for f in "${keep%-*}"-*.tar; do
    [ "$f" = "$keep" ] || rm -f "$f" "$f.seal"
  done
}
