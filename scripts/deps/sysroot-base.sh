# shellcheck shell=bash
# What scripts/sysroot-test.sh and scripts/linux-release-test.sh share to make a system root of
# a Debian release: the archive entries, as the machine's apt sees them.
#
# Usage (sourced):  . scripts/deps/sysroot-base.sh
#                   sysroot_entries RELEASE    prints one "deb URI SUITE main" line per entry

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
