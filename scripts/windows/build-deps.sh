#!/usr/bin/env bash
# Cross-builds the static 64-bit Windows libraries the program links against:
#   libcurl (Schannel TLS, zlib), libxml2 (HTML parser, XPath, no iconv), uchardet,
#   ICU common library + converter-only data; GoogleTest for the unit tests.
# Sources are Debian's own source packages (Debian's patches applied), the compiler is Debian's
# mingw-w64 in its posix-threads flavour, and ICU's build-time tools come from icu-devtools.
# The libraries are listed once, in LIBRARIES below; a new one is an entry there and its step_.
#
# Usage:  WINDEPS_DIR=<work dir> bash scripts/windows/build-deps.sh
# Result: $WINDEPS_DIR/prefix/{include,lib,lib/pkgconfig}; logs in $WINDEPS_DIR/logs.
#
# Every finished step leaves a stamp in $WINDEPS_DIR/stamps, so a second run only repeats what is missing.
# A stamp records a hash of what the step's result depends on: its own function (step_*), the
# helper functions, the compiler settings, the toolchain file, the versions of the compilers and
# tools and the Debian source versions apt lists now. A change in any of them re-runs the step and
# every step after it. The finished prefix is sealed (scripts/deps/cache.sh): a prefix whose seal
# is missing or does not match its files is rebuilt from the first step. Two runs on one machine
# take turns (a lock beside the folder). Remove $WINDEPS_DIR/stamps to rebuild everything.
#
# Runs as any user: the sources are fetched with apt working in $WINDEPS_DIR/apt (its own source entries,
# package lists and cache), so the machine's apt configuration is only read. Packages:
# install-packages.sh.
set -euo pipefail

if [ -z "${WINDEPS_DIR:-}" ]; then
  echo "usage: WINDEPS_DIR=<work dir> bash $0" >&2
  exit 2
fi
mkdir -p "$WINDEPS_DIR"
WINDEPS_DIR=$(cd "$WINDEPS_DIR" && pwd)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
TOOLCHAIN=$ROOT/cmake/toolchain-mingw64.cmake

SRC=$WINDEPS_DIR/src
BLD=$WINDEPS_DIR/build
PREFIX=$WINDEPS_DIR/prefix
LOGS=$WINDEPS_DIR/logs
STAMPS=$WINDEPS_DIR/stamps
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}

export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib STRIP=$HOST-strip WINDRES=$HOST-windres
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig:/usr/$HOST/lib/pkgconfig PKG_CONFIG_PATH=
# The work folder's path stays out of the libraries (libcurl and libxml2 name their source files
# in messages), so a program linked with them is the same wherever WINDEPS_DIR lies.
export CFLAGS="-O2 -ffile-prefix-map=$WINDEPS_DIR=/deps" CXXFLAGS="-O2 -ffile-prefix-map=$WINDEPS_DIR=/deps"

mkdir -p "$SRC" "$BLD" "$PREFIX/lib/pkgconfig" "$LOGS" "$STAMPS"
# shellcheck source=../deps/cache.sh
. "$ROOT/scripts/deps/cache.sh"
cache_lock "windeps-$(echo "$WINDEPS_DIR" | sha256sum | cut -c1-8)"

# ---------------------------------------------------------------- the libraries

# Every library once, in build order: the Debian source package it is built from ("-" for none:
# GoogleTest comes from the googletest package's /usr/src), then a step that builds it; a library
# built in several steps has an entry per step. Fetching, unpacking and locating the sources, the
# source versions in the key and the steps run all follow from this list. A step's name is its
# function's without step_, with "-" for "_" (step_icu_host_tools: icu-host-tools).
LIBRARIES=(
  curl:step_curl
  libxml2:step_libxml2
  uchardet:step_uchardet
  icu:step_icu_host_tools
  icu:step_icu_trim_data
  icu:step_icu_cross
  -:step_gtest
)

# The source packages of LIBRARIES, each once, in order.
source_packages() {
  local entry pkg seen=" "
  for entry in "${LIBRARIES[@]}"; do
    pkg=${entry%%:*}
    if [ "$pkg" != - ] && [[ $seen != *" $pkg "* ]]; then
      seen+="$pkg "
      echo "$pkg"
    fi
  done
}

step_name() { local fn=${1#step_}; echo "${fn//_/-}"; }

# ---------------------------------------------------------------- step runner

exec 3>&1            # the console; step output itself goes to $LOGS/<step>.log
RERUN_REST=0         # set once a step has run: everything after it depends on its output
SUMMARY=()

# Packages whose files the steps build with; a new version rebuilds.
BUILD_PACKAGES=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev icu-devtools googletest dpkg-dev)

# What every step depends on besides its own function. Not only the step: a helper it calls, a
# compiler flag, the toolchain file or an updated compiler can change what it builds.
build_inputs() {
  local f
  # (the test command's cache plumbing, cache_*, shapes no library)
  for f in $(compgen -A function); do
    [[ $f == step_* || $f == cache_* ]] || declare -f "$f"
  done
  env | grep -E '^(CC|CXX|AR|RANLIB|STRIP|WINDRES|PKG_CONFIG_[A-Z_]+|C(XX|PP)?FLAGS|LDFLAGS|LIBS)=' | sort
  cat "$TOOLCHAIN"
  "$CC" --version | sed -n 1p
  "$CXX" --version | sed -n 1p
  cmake --version | sed -n 1p
  dpkg-query -W -f='${Package} ${Version}\n' "${BUILD_PACKAGES[@]}"
  echo "$SOURCE_VERSIONS"
}

step() {
  local name=$1 fn=$2 stamp=$STAMPS/$1.done key rc start
  key=$( { declare -f "$fn"; echo "$INPUTS"; } | sha256sum | cut -c1-16)
  if [ "$RERUN_REST" = 0 ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    echo "SKIP $name (done earlier)"
    SUMMARY+=("$(printf '%-16s skipped' "$name")")
    return 0
  fi
  RERUN_REST=1
  rm -f "$stamp" "$PREFIX/.seal"
  echo "RUN  $name (log: $LOGS/$name.log)"
  start=$SECONDS
  # A subshell that is not part of a condition, so that `set -e` stays in force inside it.
  set +e
  (set -e; "$fn") > "$LOGS/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $name after $((SECONDS - start))s (exit $rc); end of $LOGS/$name.log:" >&2
    tail -n 40 "$LOGS/$name.log" >&2
    exit "$rc"
  fi
  echo "$key" > "$stamp"
  echo "TIME $name $((SECONDS - start))s"
  SUMMARY+=("$(printf '%-16s %4ds' "$name" $((SECONDS - start)))")
}

# ---------------------------------------------------------------- sources

# Debian's source packages of this release, fetched by apt working in $WINDEPS_DIR/apt (no root
# needed; scripts/deps/debian-sources.sh, shared with the portable Linux build): the newest
# version whose files the archive has, an older one named in $SRC/fallbacks.txt (which the
# release's VERSIONS.txt quotes) when the newest listed has files in no archive.
APT_DIR=$WINDEPS_DIR/apt
# shellcheck source=../deps/debian-sources.sh
. "$ROOT/scripts/deps/debian-sources.sh"

step_fetch_sources() {
  cat "$APT_DIR/sources.list.d/deb-src.sources"
  rm -rf "$SRC"; mkdir -p "$SRC"
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    debian_source_fetch "$pkg" "$SRC"
  done
  ls -l "$SRC"
}

step_extract_sources() {   # dpkg-source applies Debian's patches, security fixes included
  cd "$SRC"
  find "$SRC" -mindepth 1 -maxdepth 1 -type d -exec rm -rf {} +
  local pkg d
  for pkg in "${PACKAGES[@]}"; do
    for d in "$pkg"_*.dsc; do
      dpkg-source --no-check -x "$d"
    done
  done
}

one_dir() {   # the single directory matching a glob, or fail
  local m=("$SRC"/$1/)
  if [ ${#m[@]} -ne 1 ] || [ ! -d "${m[0]}" ]; then
    echo "expected exactly one $SRC/$1 directory, found: ${m[*]}" >&2
    exit 1
  fi
  echo "${m[0]%/}"
}

# SOURCE_DIR[<source package>]: the folder dpkg-source unpacked it into, <package>-<version>.
declare -A SOURCE_DIR=()
locate_sources() {
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    SOURCE_DIR[$pkg]=$(one_dir "$pkg-[0-9]*")
  done
  ICU_SRC=${SOURCE_DIR[icu]}/source
  ICU_VERSION=$(sed -n 's/^#define U_ICU_VERSION "\([0-9.]*\)".*/\1/p' "$ICU_SRC/common/unicode/uvernum.h")
  ICU_MAJOR=${ICU_VERSION%%.*}
  ICU_DATA_NAME=icudt${ICU_MAJOR}l
  [ -n "$ICU_VERSION" ] && [ -f "$ICU_SRC/data/in/$ICU_DATA_NAME.dat" ] || {
    echo "cannot determine the ICU version / data file in $ICU_SRC" >&2
    exit 1
  }
}

# ---------------------------------------------------------------- libraries

step_curl() {
  rm -rf "$BLD/curl"; mkdir -p "$BLD/curl"; cd "$BLD/curl"
  # --disable-pthreads: the resolver uses Win32 threads instead of winpthread
  "${SOURCE_DIR[curl]}"/configure --host=$HOST --prefix="$PREFIX" --enable-static --disable-shared \
    --with-schannel --enable-sspi --disable-pthreads \
    --with-zlib=/usr/$HOST --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-winidn \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
    --without-libssh2 --without-libssh --without-wolfssh --without-librtmp --without-libgsasl --without-hyper \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-manual --disable-libcurl-option --disable-ntlm-wb --without-ca-bundle --without-ca-path \
    --disable-dependency-tracking --enable-silent-rules
  make -j"$JOBS" -C lib            # the library only: no curl.exe, docs or tests
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

step_libxml2() {
  rm -rf "$BLD/libxml2"; mkdir -p "$BLD/libxml2"; cd "$BLD/libxml2"
  # Debian's patches touch configure.ac; without maintainer mode the shipped configure is used
  # as it is and autotools are not needed. No iconv: the program hands libxml2 UTF-8 only.
  "${SOURCE_DIR[libxml2]}"/configure --host=$HOST --prefix="$PREFIX" --enable-static --disable-shared \
    --disable-maintainer-mode --disable-dependency-tracking --enable-silent-rules \
    --with-minimum --with-html --with-xpath --with-tree --with-output --with-threads --with-push \
    --without-python --without-iconv --without-icu --without-lzma --without-zlib --without-http --without-ftp \
    --without-modules --without-debug --without-catalog --without-docbook --without-legacy
  make -j"$JOBS" libxml2.la        # the library only: no xmllint, no tests
  make install-libLTLIBRARIES install-pkgconfigDATA
  make -C include install
}

step_uchardet() {
  rm -rf "$BLD/uchardet"
  cmake -S "${SOURCE_DIR[uchardet]}" -B "$BLD/uchardet" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DWINDEPS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_BINARY=OFF
  cmake --build "$BLD/uchardet" --target libuchardet -j"$JOBS"
  cmake --install "$BLD/uchardet"
}

# ICU's cross build (--with-cross-build) wants a native build directory of the same version for
# its data tools. icu-devtools provides those tools; a stand-in directory points ICU at them.
step_icu_host_tools() {
  local have t H=$BLD/icu-host
  have=$(dpkg-query -W -f='${Version}' icu-devtools)
  have=${have%%-*}
  if [ "$have" != "$ICU_VERSION" ]; then
    echo "icu-devtools is $have but the ICU source is $ICU_VERSION; the data tools must match" >&2
    return 1
  fi
  rm -rf "$H"; mkdir -p "$H/config" "$H/bin" "$H/lib"
  for t in icupkg pkgdata genccode gencmn; do
    ln -s "$(PATH=$PATH:/usr/sbin:/sbin command -v $t)" "$H/bin/$t"
  done
  printf '%s\n' "CROSS_ICU_VERSION=$ICU_VERSION" 'TOOLEXEEXT=' 'TOOLBINDIR=$(cross_buildroot)/bin' \
    'TOOLLIBDIR=$(cross_buildroot)/lib' 'INVOKE=' 'PKGDATA_INVOKE=' > "$H/config/icucross.mk"
  printf '%s\n' "CURR_FULL_DIR?=\$(shell pwd | sed 's/ /\\\\ /g')" > "$H/config/icucross.inc"
  cat "$H/config/icucross.mk"
}

# Keeps only the converter tables and the alias table of ICU's prebuilt data (31 MB -> about 5 MB),
# and the mapping that international host names are converted by (uts46.nrm, UTS #46). That
# conversion's other needs are built into libicuuc: the NFC data behind u_getCombiningClass (the
# joiner check) and the bidi properties (the bidi rule).
step_icu_trim_data() {
  local H=$BLD/icu-host T=$BLD/icu-data
  rm -rf "$T"; mkdir -p "$T/x" "$T/out"
  "$H/bin/icupkg" -l "$ICU_SRC/data/in/$ICU_DATA_NAME.dat" |
    grep -E '\.cnv$|^cnvalias\.icu$|^uts46\.nrm$' > "$T/list.txt"
  echo "$(wc -l < "$T/list.txt") items kept"
  "$H/bin/icupkg" -x "$T/list.txt" -d "$T/x" "$ICU_SRC/data/in/$ICU_DATA_NAME.dat"
  "$H/bin/icupkg" -tl -s "$T/x" -a "$T/list.txt" new "$T/out/$ICU_DATA_NAME.dat"
}

step_icu_cross() {
  rm -rf "$BLD/icu-win"; mkdir -p "$BLD/icu-win/lib" "$BLD/icu-win/bin"; cd "$BLD/icu-win"
  CXXFLAGS="$CXXFLAGS -std=c++17" "$ICU_SRC"/configure --host=$HOST --with-cross-build="$BLD/icu-host" \
    --prefix="$PREFIX" --enable-static --disable-shared --with-data-packaging=static \
    --disable-tools --disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex \
    --disable-dependency-tracking
  # only what ucnv needs: stubdata, common (libicuuc) and the data library; no i18n, io or tools
  make -j"$JOBS" all-local
  make -j"$JOBS" -C stubdata
  make -j"$JOBS" -C common
  make -j"$JOBS" -C data ICUDATA_SOURCE_ARCHIVE="$BLD/icu-data/out/$ICU_DATA_NAME.dat"
  make -C common install
  # mingw's static library names are libsicuuc.a / sicudt.a; install them under the names
  # pkg-config and CMake's FindICU look for
  cp lib/libsicuuc.a "$PREFIX/lib/libicuuc.a"
  cp lib/sicudt.a "$PREFIX/lib/libicudt.a"
  # consumers of the static library must see U_STATIC_IMPLEMENTATION, or the headers declare dllimport
  sed 's/^Cflags: -I${includedir}$/Cflags: -I${includedir} -DU_STATIC_IMPLEMENTATION/' config/icu-uc.pc \
    > "$PREFIX/lib/pkgconfig/icu-uc.pc"
  grep -q '^Cflags:.*-DU_STATIC_IMPLEMENTATION' "$PREFIX/lib/pkgconfig/icu-uc.pc"
}

# GoogleTest for the unit tests, from the sources Debian ships in the googletest package.
step_gtest() {
  rm -rf "$BLD/gtest"
  cmake -S /usr/src/googletest -B "$BLD/gtest" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DWINDEPS_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=OFF
  cmake --build "$BLD/gtest" -j"$JOBS"
  cmake --install "$BLD/gtest"
}

# ---------------------------------------------------------------- main

T0=$SECONDS
mapfile -t PACKAGES < <(source_packages)
# The source versions apt lists now are part of every step's key: a security update rebuilds.
debian_sources_update > "$LOGS/apt-update.log" 2>&1 || { tail -20 "$LOGS/apt-update.log" >&2; exit 1; }
SOURCE_VERSIONS=$(for pkg in "${PACKAGES[@]}"; do debian_source_dsc "$pkg"; done)
INPUTS=$(build_inputs | sha256sum | cut -c1-16)
if ! cache_sound "$PREFIX"; then
  rm -f "$STAMPS"/*.done
fi
step fetch-sources step_fetch_sources
step extract-sources step_extract_sources
locate_sources
for entry in "${LIBRARIES[@]}"; do
  step "$(step_name "${entry#*:}")" "${entry#*:}"
done
if [ "$RERUN_REST" = 1 ]; then
  cache_seal "$PREFIX"
  cache_note "Windows libraries" built
else
  cache_note "Windows libraries" cached
fi

echo
echo "sources: $(cd "$SRC" && ls *.dsc | tr '\n' ' ')"
echo "step timings:"
printf '  %s\n' "${SUMMARY[@]}"
printf '  %-16s %4ds\n' total $((SECONDS - T0))
echo "libraries in $PREFIX/lib:"
ls -l "$PREFIX"/lib/*.a | awk '{printf "  %-16s %9d\n", $NF, $5}' | sed "s|$PREFIX/lib/||"
echo
echo "to build against it:"
echo "  cmake -DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN -DWINDEPS_PREFIX=$PREFIX ..."
echo "  or by hand: PKG_CONFIG_LIBDIR=$PKG_CONFIG_LIBDIR"
