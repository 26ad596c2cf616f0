#!/usr/bin/env bash
# Builds the release files of the current commit into dist/:
#   skin_downloader-<version>-windows-x64.zip      skin_downloader.exe, README.txt, VERSIONS.txt
#   skin_downloader-<version>-linux-x86_64.tar.gz  skin_downloader, README.txt, VERSIONS.txt
#   skin-downloader_<version>_amd64.deb            the portable program as a Debian package
# each beside its <file>.sha256. README.txt tells, in Chinese and English, what the program does,
# where the images go and what a failure looks like; VERSIONS.txt lists the libraries and the
# toolchain inside. The version is project(VERSION) in CMakeLists.txt; the .exe's version
# resource names it and the commit.
#
# Only what is committed goes in: the tree must be clean, and the build reads an export of the
# commit (git archive), never the working folder. The files are reproducible: built again from
# the same commit on the same Debian release, in another folder, they come out byte for byte the
# same (scripts/release-check.sh shows it). Build paths are mapped away (-ffile-prefix-map), the
# programs are stripped, the .exe carries no link time (--no-insert-timestamp), and the archives
# hold fixed times (the commit's, as SOURCE_DATE_EPOCH), owners and order.
#
# The Windows libraries are those of scripts/windows/build-deps.sh, from the Debian release this
# runs on (security updates included). The Linux program is portable (-DPORTABLE=ON): libcurl
# from scripts/linux/build-portable-deps.sh and the static archives of that release's -dev
# packages are linked in, so it needs only glibc (VERSIONS.txt names the oldest glibc it runs on).
# It is built once, by Debian's tooling (debian/, dpkg-buildpackage with the build profile
# pkg.skin-downloader.portable, Debian's hardening flags), and that one program goes both into the
# .deb (Debian package names cannot hold "_", hence skin-downloader), which depends only on libc6
# and ca-certificates and so installs on every current Debian release, and into the tarball.
# Nothing is taken from the compiler's cache: a release is compiled from its source.
#
# Usage:  bash scripts/release.sh
#         RELEASE_BUILD=<folder>  the build folder (default build-release; made anew)
#         DIST=<folder>           where the files go (default dist)
#         WINDEPS_DIR=<folder>    the Windows libraries (default: the test command's cache,
#                                 where scripts/test-windows.sh builds them; scripts/deps/cache.sh)
#         PORTABLE_DEPS=<folder>  the portable program's libcurl (default: the same cache)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "$(git status --porcelain)" ]; then
  echo "release.sh: the tree has changes that are not committed; commit or stash them first:" >&2
  git status --short >&2
  exit 1
fi
commit=$(git rev-parse HEAD)
version=$(sed -n 's/^project(skin_downloader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no project(skin_downloader VERSION ...) in CMakeLists.txt" >&2; exit 1; }
deb_version=$(dpkg-parsechangelog -S Version)
[ "$deb_version" = "$version" ] || {
  echo "release.sh: debian/changelog is at $deb_version, CMakeLists.txt at $version: add a changelog entry" >&2
  exit 1
}
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
# shellcheck source=deps/cache.sh
. scripts/deps/cache.sh
export CCACHE_DISABLE=1
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
echo "release.sh: compiled without the compiler cache (CCACHE_DISABLE=1, no compiler launcher)"
release_dir=$(realpath -m "${RELEASE_BUILD:-build-release}")
DIST=$(realpath -m "${DIST:-dist}")
WINDEPS_DIR=$(realpath -m "${WINDEPS_DIR:-$SKIN_CACHE/windeps}")
PORTABLE_DEPS=$(realpath -m "${PORTABLE_DEPS:-$SKIN_CACHE/portable-deps}")
host=$(. /etc/os-release && echo "$PRETTY_NAME")
start=$SECONDS

bash scripts/install-deps.sh
bash scripts/windows/install-packages.sh
WINDEPS_DIR=$WINDEPS_DIR bash scripts/windows/build-deps.sh
PORTABLE_DEPS=$PORTABLE_DEPS bash scripts/linux/build-portable-deps.sh

rm -rf "$release_dir"
mkdir -p "$release_dir/src" "$DIST"
git archive --format=tar HEAD | tar -x -C "$release_dir/src"

# Neither the source's nor the build's folder may show in what is built.
path_flags() { echo "-ffile-prefix-map=$release_dir/src=. -ffile-prefix-map=$1=build"; }

cmake -S "$release_dir/src" -B "$release_dir/win" -DCMAKE_TOOLCHAIN_FILE="$release_dir/src/cmake/toolchain-mingw64.cmake" \
  -DWINDEPS_PREFIX="$WINDEPS_DIR/prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSKIN_COMMIT="$commit" \
  -DCMAKE_CXX_FLAGS="$(path_flags "$release_dir/win")" -DCMAKE_EXE_LINKER_FLAGS="-s -Wl,--no-insert-timestamp"
cmake --build "$release_dir/win" --target skin_downloader -j "$(nproc)"

# The portable program and its Debian package, built by Debian's tooling from its own copy of the
# export (debian/); no debug-symbol package; the tests are test.sh's.
mkdir -p "$release_dir/deb" "$release_dir/linux"
git archive --format=tar HEAD | tar -x -C "$release_dir/deb" --one-top-level=src
(cd "$release_dir/deb/src" && SKIN_PORTABLE_CURL_PREFIX="$PORTABLE_DEPS/prefix" \
  DEB_BUILD_PROFILES=pkg.skin-downloader.portable DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" \
  dpkg-buildpackage -b -us -uc) \
  > "$release_dir/deb/build.log" 2>&1 || { tail -40 "$release_dir/deb/build.log" >&2; exit 1; }
deb=$(cd "$release_dir/deb" && ls skin-downloader_*_*.deb)
# Lintian's warnings and errors stop the release; what it says beyond them is shown.
lintian --fail-on error,warning "$release_dir/deb/$deb"
linux_program=$release_dir/linux/skin_downloader
cp "$release_dir/deb/src/debian/skin-downloader/usr/bin/skin_downloader" "$linux_program"

# The portable program may load glibc's libraries alone; the newest symbol version it asks of
# them is the oldest glibc it runs on.
needed=$(objdump -p "$linux_program" | awk '$1 == "NEEDED" { print $2 }')
others=$(echo "$needed" | grep -Ev '^(libc|libm|libpthread|libdl|librt)\.so\.[0-9]+$|^ld-linux-x86-64\.so\.2$' || true)
if [ -n "$others" ]; then
  echo "release.sh: the portable program loads libraries besides glibc's:" $others >&2
  exit 1
fi
glibc_needed=$(objdump -T "$linux_program" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -1)
echo "$deb depends on: $(dpkg-deb -f "$release_dir/deb/$deb" Depends)"

package_version() { dpkg-query -W -f='${Package} ${Version}\n' "$@" 2>/dev/null | sed 's/^/  /'; }

windows_versions() {
  echo "skin_downloader $version, commit $commit, built on $host"
  echo
  echo "Libraries linked into skin_downloader.exe (Debian source packages, Debian's patches applied):"
  (cd "$WINDEPS_DIR/src" && ls ./*.dsc) | sed 's|^\./||; s|\.dsc$||; s|^|  |'
  # a version older than the newest listed, taken because the newest had files in no archive
  [ ! -f "$WINDEPS_DIR/src/fallbacks.txt" ] || sed 's/^/  (/; s/$/)/' "$WINDEPS_DIR/src/fallbacks.txt"
  package_version libz-mingw-w64-dev
  echo "  libstdc++, libgcc and winpthread of the compiler below"
  echo
  echo "Toolchain:"
  echo "  $(x86_64-w64-mingw32-g++-posix --version | sed -n 1p)"
  package_version g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev cmake
}

# The Debian source package behind each static archive linked in, and the glibc it needs.
linux_versions() {
  echo "skin_downloader $version, commit $commit, built on $host"
  echo
  echo "Needs only the C library: glibc ${glibc_needed#GLIBC_} or newer (symbol version $glibc_needed);"
  echo "it loads $(echo $needed | sed 's/ /, /g')."
  echo
  echo "Libraries linked into skin_downloader (Debian source packages, Debian's patches applied):"
  (cd "$PORTABLE_DEPS/src" && ls ./*.dsc) | sed 's|^\./||; s|\.dsc$||; s|^|  |; s|$| (built by scripts/linux/build-portable-deps.sh: HTTP, HTTPS over OpenSSL, zlib)|'
  [ ! -f "$PORTABLE_DEPS/src/fallbacks.txt" ] || sed 's/^/  (/; s/$/)/' "$PORTABLE_DEPS/src/fallbacks.txt"
  dpkg-query -W -f='  ${source:Package}_${source:Version} (static archive of ${Package})\n' \
    libssl-dev libxml2-dev libuchardet-dev libicu-dev zlib1g-dev liblzma-dev
  echo "  libstdc++ and libgcc of the compiler below (-static-libstdc++ -static-libgcc)"
  echo
  echo "Trusted certificate authorities: SSL_CERT_FILE / SSL_CERT_DIR when set, else the first of"
  echo "/etc/ssl/certs/ca-certificates.crt, /etc/pki/tls/certs/ca-bundle.crt,"
  echo "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem."
  echo
  echo "Toolchain:"
  echo "  $(g++ --version | sed -n 1p)"
  package_version g++ cmake
}

# $1: Windows or Linux, $2: how to start it in Chinese, $3: in English. A line of the template
# that begins with "[Windows] " or "[Linux] " is for that system alone.
readme() {
  local other=Linux
  [ "$1" = Linux ] && other=Windows
  sed -e "/^\[$other\] /d" -e "s/^\[$1\] //" -e "s|@VERSION@|$version|g" -e "s|@COMMIT@|$commit|g" \
    -e "s|@RUN_ZH@|$2|" -e "s|@RUN_EN@|$3|" scripts/release-readme.txt
}

win_name=skin_downloader-$version-windows-x64
linux_name=skin_downloader-$version-linux-x86_64
stage=$release_dir/stage
rm -rf "$stage"
mkdir -p "$stage/$win_name" "$stage/$linux_name"

cp "$release_dir/win/skin_downloader.exe" "$stage/$win_name/"
readme Windows "双击 skin_downloader.exe，或在命令提示符中进入要保存图片的文件夹后运行它。" \
  "Double-click skin_downloader.exe, or run it from a command prompt in the folder for the images." \
  | sed 's/$/\r/' > "$stage/$win_name/README.txt"
windows_versions | sed 's/$/\r/' > "$stage/$win_name/VERSIONS.txt"

cp "$release_dir/linux/skin_downloader" "$stage/$linux_name/"
readme Linux "在要保存图片的文件夹中运行 ./skin_downloader（只需要 glibc ${glibc_needed#GLIBC_} 或更新版本，见 VERSIONS.txt）。" \
  "Run ./skin_downloader in the folder for the images (it needs only glibc ${glibc_needed#GLIBC_} or newer, see VERSIONS.txt)." \
  > "$stage/$linux_name/README.txt"
linux_versions > "$stage/$linux_name/VERSIONS.txt"

chmod 0755 "$stage/$win_name" "$stage/$linux_name" "$stage/$win_name/skin_downloader.exe" \
  "$stage/$linux_name/skin_downloader"
chmod 0644 "$stage"/*/*.txt

# A zip with the commit's time on every entry, in name order, with fixed permissions.
python3 - "$stage" "$win_name" "$DIST/$win_name.zip" <<'EOF'
import os, sys, time, zipfile
stage, name, out = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(out + ".partial", "w") as z:
    for entry in sorted(os.listdir(os.path.join(stage, name))):
        info = zipfile.ZipInfo(f"{name}/{entry}", date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = (0o100755 if entry.endswith(".exe") else 0o100644) << 16
        with open(os.path.join(stage, name, entry), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
os.replace(out + ".partial", out)
EOF
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C "$stage" -cf - "$linux_name" | gzip -n -9 > "$DIST/$linux_name.tar.gz"

cp "$release_dir/deb/$deb" "$DIST/"

cd "$DIST"
for f in "$win_name.zip" "$linux_name.tar.gz" "$deb"; do
  sha256sum "$f" > "$f.sha256"
  cat "$f.sha256"
done
echo "release $version ($commit) in $DIST"
echo "TIME release.sh $((SECONDS - start))s"
