#!/usr/bin/env bash
# Tries the Linux release files where users run them, each in a system root (chroot) of a Debian
# release made with mmdebstrap from the machine's apt configuration (as scripts/sysroot-test.sh
# makes them): Debian 12 (bookworm), 13 (trixie) and unstable (sid).
#
# - The portable program of the tarball, in a MINIMAL root (apt and what it needs; no libcurl,
#   libxml2, ICU or uchardet, which dpkg confirms): with no CA bundle anywhere it must fail,
#   naming the files it looked for; with the sample site's CA as the distribution's bundle
#   (/etc/ssl/certs/ca-certificates.crt) it must save the sample site's 8 images. The sample site
#   (demo/run_demo.py) runs outside the root on 127.0.0.1; only the program runs inside.
# - The release's .deb, the very file of dist/, in every release: lintian-clean, installed into
#   the minimal root with apt-get install ./skin-downloader_*.deb (which pulls what it depends
#   on from the archive), run against the sample site (/usr/bin/skin_downloader, SSL_CERT_FILE),
#   then removed with apt-get remove --purge: no file of the package may be left.
# - The package as someone who packages it themselves builds it from debian/, on Debian 13: its
#   Build-Depends installed by apt-get build-dep, dpkg-buildpackage -b (the compiler through the
#   test command's ccache), installed, run and purged the same way.
#
# Usage:  bash scripts/linux-release-test.sh TARBALL DEB
#           (skin_downloader-<v>-linux-x86_64.tar.gz, skin-downloader_<v>_amd64.deb)
#         SYSROOT_DIR=<folder>  where the roots go (build-sysroot); their minimal bases are kept
#                               in the test command's cache (scripts/deps/cache.sh)
#         RELEASES="bookworm trixie sid"   SOURCE_DEB_RELEASES="trixie"
# Needs root (chroot, mounts) and Debian's archive; a second run that day takes the cached bases.
set -euo pipefail
cd "$(dirname "$0")/.."

tarball=${1:-}
release_deb=${2:-}
if [ -z "$tarball" ] || [ ! -f "$tarball" ] || [ -z "$release_deb" ] || [ ! -f "$release_deb" ]; then
  echo "usage: bash scripts/linux-release-test.sh skin_downloader-<version>-linux-x86_64.tar.gz skin-downloader_<version>_amd64.deb" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "linux-release-test.sh: needs root (chroot, mount)" >&2
  exit 1
fi
tarball=$(realpath "$tarball")
release_deb=$(realpath "$release_deb")
dir=$(realpath -m "${SYSROOT_DIR:-build-sysroot}")
releases=${RELEASES:-bookworm trixie sid}
source_deb_releases=${SOURCE_DEB_RELEASES:-trixie}
start=$SECONDS
mkdir -p "$dir"
# shellcheck source=deps/cache.sh
. scripts/deps/cache.sh
# shellcheck source=deps/sysroot-base.sh
. scripts/deps/sysroot-base.sh

if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

mounted=()
unmount_all() {
  local m root
  for root in "${mounted[@]}"; do
    for m in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
      umount -l "$m" || true
    done
  done
}
trap 'unmount_all; cache_give_back' EXIT

# The minimal base of release $1 at $2, made with mmdebstrap.
make_minimal_base() {
  local release=$1 base=$2 entries=()
  mapfile -t entries < <(sysroot_entries "$release")
  [ ${#entries[@]} -gt 0 ] || return 1
  echo "making the minimal $release base from: ${entries[*]}"
  rm -f "$base.partial"
  # Valid-Until is not checked: an unstable archive between two updates would be refused
  mmdebstrap --variant=apt --format=tar --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='chroot "$1" apt-get clean' "$release" "$base.partial" "${entries[@]}"
  mv "$base.partial" "$base"
  cache_seal_file "$base"
}

# A fresh root at $2 from the cached minimal base of release $1 (made when missing or unsound).
fresh_root() {
  local release=$1 root=$2 base
  base=$(declare -f make_minimal_base | sysroot_base "$release" minimal)
  cache_lock "sysroot-$release-minimal"
  if ! cache_sound_file "$base"; then
    sysroot_base_prune "$base"
    rm -f "$base" "$base.seal"
    make_minimal_base "$release" "$base"
    cache_note "$release minimal root" built
  else
    cache_note "$release minimal root" cached
  fi
  unmount_all
  rm -rf "$root"
  mkdir -p "$root"
  tar -xf "$base" -C "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  mounted+=("$root")
}

in_root() {   # ROOT COMMAND...
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The libraries the portable program links in must not be there to be found.
check_minimal() {
  local root=$1 present
  present=$(in_root "$root" dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
    awk '$1 ~ /^.i/ && $2 ~ /^(libcurl|libxml2|libicu[0-9]|libuchardet|ca-certificates)/ { print $2 }')
  if [ -n "$present" ]; then
    echo "FAIL: the minimal root has: $present" >&2
    return 1
  fi
  echo "  minimal root: no libcurl, libxml2, ICU, uchardet or ca-certificates installed (dpkg-query)"
}

# The newest glibc symbol version a program needs ("2.36").
glibc_needed() {
  objdump -T "$1" | sed -n 's/.*GLIBC_\([0-9][0-9.]*\).*/\1/p' | sort -uV | tail -1
}

test_portable() {
  local release=$1 root=$dir/$1-minimal needed have
  fresh_root "$release" "$root"
  echo "portable program on $(in_root "$root" sh -c '. /etc/os-release; echo "$PRETTY_NAME"')"
  check_minimal "$root"
  mkdir -p "$root/opt/skin"
  tar -xzf "$tarball" -C "$root/opt/skin" --strip-components=1
  # A release is built on the oldest Debian it is for; one built on a newer machine (a developer's
  # Debian 13) needs that machine's glibc, which an older root cannot give it.
  needed=$(glibc_needed "$root/opt/skin/skin_downloader")
  have=$(in_root "$root" dpkg-query -W -f='${Version}' libc6 | sed 's/-.*//')
  if [ "$(printf '%s\n' "$needed" "$have" | sort -V | head -1)" != "$needed" ]; then
    echo "  SKIP: this build needs glibc $needed, the root has $have (built on a newer release)"
    return 0
  fi
  python3 demo/run_in_root.py "$root" /opt/skin/skin_downloader \
    --fails-with "none of these files exists: /etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt, /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem"
  python3 demo/run_in_root.py "$root" /opt/skin/skin_downloader --ca /etc/ssl/certs/ca-certificates.crt
  rm -f "$root/etc/ssl/certs/ca-certificates.crt"
}

# Builds the .deb of this commit from debian/ in a root of the release, the way someone who
# packages it for that release does; leaves it in $root/deb/. The compiler goes through
# ccache, its folder the test command's, so a second run compiles nothing that did not change.
build_deb() {
  local release=$1 root=$dir/$1-debbuild
  fresh_root "$release" "$root"
  mkdir -p "$root/deb/src" "$root/var/cache/skin-ccache" "$SKIN_CACHE/ccache"
  mount --bind "$SKIN_CACHE/ccache" "$root/var/cache/skin-ccache"
  git archive --format=tar HEAD | tar -x -C "$root/deb/src"
  {
    in_root "$root" apt-get update -qq
    in_root "$root" sh -c 'cd /deb/src && apt-get build-dep -y -qq --no-install-recommends ./ && apt-get install -y -qq --no-install-recommends ccache'
    in_root "$root" sh -c 'cd /deb/src && PATH=/usr/lib/ccache:$PATH CCACHE_DIR=/var/cache/skin-ccache CCACHE_NOHASHDIR=1 DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" dpkg-buildpackage -b -us -uc'
  } > "$dir/$release-debbuild.log" 2>&1 || { tail -30 "$dir/$release-debbuild.log" >&2; return 1; }
  echo "  built $(cd "$root/deb" && ls skin-downloader_*.deb) from debian/ in $release"
}

# Installs the .deb at $2 into the minimal root of release $1 with its dependencies, runs it,
# removes it.
test_deb() {
  local release=$1 root=$dir/$1-minimal deb files left
  deb=$(basename "$2")
  cp "$2" "$root/tmp/"
  in_root "$root" apt-get update -qq
  in_root "$root" sh -c "cd /tmp && apt-get install -y -qq ./$deb >/dev/null"
  echo "  installed $deb with: $(in_root "$root" dpkg-query -W -f='${Depends}' skin-downloader)"
  files=$(in_root "$root" dpkg-query -L skin-downloader)
  python3 demo/run_in_root.py "$root" /usr/bin/skin_downloader --ca /root/demo-ca.pem \
    --env SSL_CERT_FILE=/root/demo-ca.pem
  in_root "$root" apt-get remove --purge -y -qq skin-downloader >/dev/null
  if in_root "$root" dpkg-query -W -f='${db:Status-Abbrev}' skin-downloader 2>/dev/null | grep -q '^.[^n]'; then
    echo "FAIL: skin-downloader still known to dpkg after apt-get remove --purge" >&2
    return 1
  fi
  # a folder may stay when another package has files in it; the package's own doc folder may not
  left=$(for f in $files; do
    if [ -e "$root$f" ] && [ ! -d "$root$f" ]; then echo "$f"; fi
  done
  if [ -e "$root/usr/share/doc/skin-downloader" ]; then echo /usr/share/doc/skin-downloader; fi)
  if [ -n "$left" ]; then
    echo "FAIL: left after apt-get remove --purge: $left" >&2
    return 1
  fi
  echo "  removed with apt-get remove --purge: none of its files left ($(echo "$files" | wc -w) paths checked)"
}

# Lintian's warnings and errors refuse the release's package (scripts/release.sh checks it too).
lintian --fail-on error,warning "$release_deb"
echo "lintian: $(basename "$release_deb") clean of errors and warnings"

for release in $releases; do
  t=$SECONDS
  test_portable "$release"
  echo "the release's $(basename "$release_deb")"
  test_deb "$release" "$release_deb"
  case " $source_deb_releases " in
    *" $release "*)
      build_deb "$release"
      test_deb "$release" "$(ls "$dir/$release-debbuild"/deb/skin-downloader_*.deb)"
      ;;
  esac
  echo "TIME linux-release-test $release $((SECONDS - t))s"
done
echo "TIME linux-release-test.sh $((SECONDS - start))s"
