#!/usr/bin/env bash
# Builds the one library the portable Linux program (cmake -DPORTABLE=ON) does not take from
# Debian's -dev packages: a static libcurl from Debian's curl source package (Debian's patches
# applied) with only what the program uses: HTTP, HTTPS over OpenSSL, zlib. Debian's own
# libcurl.a needs nghttp2, idn2, psl, ssh2, rtmp, gssapi, ldap, brotli and zstd, which have no
# static archive. The other libraries are the static archives Debian builds from the same
# release's sources (libssl-dev, zlib1g-dev, libicu-dev, libuchardet-dev, libxml2-dev).
#
# Usage:  PORTABLE_DEPS=<folder> bash scripts/linux/build-portable-deps.sh
# Result: $PORTABLE_DEPS/prefix/{include,lib/libcurl.a}; $PORTABLE_DEPS/src/curl_<version>.dsc.
# A second run with the same scripts, compiler, OpenSSL and zlib and the same curl source version
# does nothing, when the prefix is whole (sealed, scripts/deps/cache.sh); a half-built or changed
# prefix is built again. Two runs on one machine take turns (a lock beside the folder).
set -euo pipefail

if [ -z "${PORTABLE_DEPS:-}" ]; then
  echo "usage: PORTABLE_DEPS=<folder> bash $0" >&2
  exit 2
fi
mkdir -p "$PORTABLE_DEPS"
PORTABLE_DEPS=$(cd "$PORTABLE_DEPS" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
APT_DIR=$PORTABLE_DEPS/apt
# shellcheck source=../deps/cache.sh
. "$ROOT/scripts/deps/cache.sh"
cache_lock "portable-deps-$(echo "$PORTABLE_DEPS" | sha256sum | cut -c1-8)"
# shellcheck source=../deps/debian-sources.sh
. "$ROOT/scripts/deps/debian-sources.sh"
SRC=$PORTABLE_DEPS/src
PREFIX=$PORTABLE_DEPS/prefix
STAMP=$PORTABLE_DEPS/curl.done
start=$SECONDS
# the curl source fetched into $SRC: the newest listed, or an older one when the archive lacks
# its files (debian_source_fetch)
fetched_dsc() { (cd "$SRC" && ls curl_*.dsc 2>/dev/null); }

debian_sources_update > "$PORTABLE_DEPS/apt.log" 2>&1 ||
  { tail -20 "$PORTABLE_DEPS/apt.log" >&2; exit 1; }
dsc=$(debian_source_dsc curl)
key=$( { cat "$0" "$ROOT/scripts/deps/debian-sources.sh"; echo "$dsc"; gcc --version | sed -n 1p; dpkg-query -W -f='${Version}\n' libssl-dev zlib1g-dev; } |
  sha256sum | cut -c1-16)
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$key" ] && cache_sound "$PREFIX"; then
  echo "SKIP portable libcurl ($(fetched_dsc), built earlier)"
  cache_note "portable libcurl" cached
  exit 0
fi

rm -rf "$SRC" "$PREFIX" "$PORTABLE_DEPS/build" "$STAMP"
mkdir -p "$SRC" "$PORTABLE_DEPS/build"
debian_source_fetch curl "$SRC"
(cd "$SRC" && dpkg-source --no-check -x curl_*.dsc) > "$PORTABLE_DEPS/extract.log"
curl_src=$(echo "$SRC"/curl-*/)
cd "$PORTABLE_DEPS/build"
echo "building a static libcurl from $(fetched_dsc) (log: $PORTABLE_DEPS/build.log)"
{
  # The folder's path stays out of the library (it names its source files in messages), so a
  # program linked with it is the same wherever PORTABLE_DEPS lies. No CA file or folder of
  # libcurl's own: the program chooses its trusted authorities itself (site/trust_openssl.cpp).
  CFLAGS="-O2 -fPIC -ffile-prefix-map=$PORTABLE_DEPS=/deps" "$curl_src"/configure \
    --prefix="$PREFIX" --enable-static --disable-shared --with-openssl --with-zlib \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-nghttp2 \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-libssh2 \
    --without-libssh --without-wolfssh --without-librtmp --without-libgsasl --without-hyper \
    --without-gssapi --disable-ldap --disable-ldaps --disable-ftp --disable-file --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
    --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-libcurl-option \
    --disable-ntlm-wb --without-ca-bundle --without-ca-path --without-ca-fallback \
    --disable-dependency-tracking --enable-silent-rules
  make -j"$(nproc)" -C lib     # the library only: no curl program, docs or tests
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
} > "$PORTABLE_DEPS/build.log" 2>&1 || { tail -40 "$PORTABLE_DEPS/build.log" >&2; exit 1; }
cache_seal "$PREFIX"
echo "$key" > "$STAMP"
cache_note "portable libcurl" built
echo "portable libcurl: $PREFIX/lib/libcurl.a from $(fetched_dsc)"
echo "TIME build-portable-deps.sh $((SECONDS - start))s"
