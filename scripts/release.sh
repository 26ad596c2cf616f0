#!/usr/bin/env bash
# Builds the release files of the current commit into dist/:
#   skin_downloader-<version>-windows-x64.zip      skin_downloader.exe, README.txt, VERSIONS.txt
#   skin_downloader-<version>-linux-x86_64.tar.gz  skin_downloader, README.txt, VERSIONS.txt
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
# runs on (security updates included); the Linux program uses that release's shared libraries.
#
# Usage:  bash scripts/release.sh
#         RELEASE_BUILD=<folder>  the build folder (default build-release; made anew)
#         DIST=<folder>           where the files go (default dist)
#         WINDEPS_DIR=<folder>              the Windows libraries (default build-win/deps, as
#                                 scripts/test-windows.sh builds them)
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
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH
release_dir=$(realpath -m "${RELEASE_BUILD:-build-release}")
DIST=$(realpath -m "${DIST:-dist}")
WINDEPS_DIR=$(realpath -m "${WINDEPS_DIR:-build-win/deps}")
host=$(. /etc/os-release && echo "$PRETTY_NAME")
start=$SECONDS

bash scripts/install-deps.sh
bash scripts/windows/install-packages.sh
WINDEPS_DIR=$WINDEPS_DIR bash scripts/windows/build-deps.sh

rm -rf "$release_dir"
mkdir -p "$release_dir/src" "$DIST"
git archive --format=tar HEAD | tar -x -C "$release_dir/src"

# Neither the source's nor the build's folder may show in what is built.
path_flags() { echo "-ffile-prefix-map=$release_dir/src=. -ffile-prefix-map=$1=build"; }

cmake -S "$release_dir/src" -B "$release_dir/win" -DCMAKE_TOOLCHAIN_FILE="$release_dir/src/cmake/toolchain-mingw64.cmake" \
  -DWINDEPS_PREFIX="$WINDEPS_DIR/prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSKIN_COMMIT="$commit" \
  -DCMAKE_CXX_FLAGS="$(path_flags "$release_dir/win")" -DCMAKE_EXE_LINKER_FLAGS="-s -Wl,--no-insert-timestamp"
cmake --build "$release_dir/win" --target skin_downloader -j "$(nproc)"

cmake -S "$release_dir/src" -B "$release_dir/linux" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="$(path_flags "$release_dir/linux")" -DCMAKE_EXE_LINKER_FLAGS="-s"
cmake --build "$release_dir/linux" --target skin_downloader -j "$(nproc)"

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

# The Debian package of every shared library the program loads.
linux_versions() {
  local lib pkg
  echo "skin_downloader $version, commit $commit, built on $host"
  echo
  echo "Shared libraries it needs (install them with apt-get on the same release):"
  for lib in $(ldd "$release_dir/linux/skin_downloader" | awk '$3 ~ /^\// { print $3 }'); do
    pkg=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "/usr$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null) || continue
    pkg=${pkg%%:*}
    dpkg-query -W -f='  ${Package} ${Version}\n' "$pkg"
  done | sort -u
  echo
  echo "Toolchain:"
  echo "  $(g++ --version | sed -n 1p)"
  package_version g++ cmake
}

readme() {   # $1: how to start it in Chinese, $2: in English
  sed -e "s|@VERSION@|$version|g" -e "s|@COMMIT@|$commit|g" -e "s|@RUN_ZH@|$1|" -e "s|@RUN_EN@|$2|" \
    scripts/release-readme.txt
}

win_name=skin_downloader-$version-windows-x64
linux_name=skin_downloader-$version-linux-x86_64
stage=$release_dir/stage
rm -rf "$stage"
mkdir -p "$stage/$win_name" "$stage/$linux_name"

cp "$release_dir/win/skin_downloader.exe" "$stage/$win_name/"
readme "双击 skin_downloader.exe，或在命令提示符中进入要保存图片的文件夹后运行它。" \
  "Double-click skin_downloader.exe, or run it from a command prompt in the folder for the images." \
  | sed 's/$/\r/' > "$stage/$win_name/README.txt"
windows_versions | sed 's/$/\r/' > "$stage/$win_name/VERSIONS.txt"

cp "$release_dir/linux/skin_downloader" "$stage/$linux_name/"
readme "在要保存图片的文件夹中运行 ./skin_downloader（需要 $host 的库，见 VERSIONS.txt）。" \
  "Run ./skin_downloader in the folder for the images (it needs the libraries of $host, see VERSIONS.txt)." \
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

cd "$DIST"
for f in "$win_name.zip" "$linux_name.tar.gz"; do
  sha256sum "$f" > "$f.sha256"
  cat "$f.sha256"
done
echo "release $version ($commit) in $DIST"
echo "TIME release.sh $((SECONDS - start))s"
