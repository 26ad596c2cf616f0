#!/usr/bin/env bash
# Builds the release of the current commit twice, in two build folders of different names, and
# compares the results byte for byte: the .exe, the Linux program, both archives and the .deb. Both builds
# take the Windows libraries from one folder (WINDEPS_DIR, default: the test command's cache), built once;
# neither takes anything from the compiler's cache (release.sh turns ccache off).
#
# Usage:  bash scripts/release-check.sh      (the tree must be clean, as for scripts/release.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
for run in a b; do
  RELEASE_BUILD=build-release-$run DIST=build-release-$run.dist bash scripts/release.sh
done

version=$(sed -n 's/^project(skin_downloader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
differ=0
for f in "build-release-%s/win/skin_downloader.exe" "build-release-%s/linux/skin_downloader" \
         "build-release-%s.dist/skin_downloader-$version-windows-x64.zip" \
         "build-release-%s.dist/skin_downloader-$version-linux-x86_64.tar.gz" \
         "build-release-%s.dist/skin-downloader_${version}_amd64.deb"; do
  # shellcheck disable=SC2059
  one=$(printf "$f" a) two=$(printf "$f" b)
  if cmp -s "$one" "$two"; then
    echo "same: $(sha256sum "$one" | cut -c1-16)  ${one#build-release-a}"
  else
    echo "DIFFERENT: $one and $two" >&2
    cmp "$one" "$two" | head -3 >&2 || true
    differ=1
  fi
done
if [ "$differ" = 1 ]; then
  echo "release-check.sh: two builds of one commit differ" >&2
  exit 1
fi
echo "release-check: both builds byte for byte the same"
echo "TIME release-check.sh $((SECONDS - start))s"
