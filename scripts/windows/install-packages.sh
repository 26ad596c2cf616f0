#!/usr/bin/env bash
# Installs the Debian packages that the Windows cross build and the wine test runs need,
# when any is missing. Safe to run again: it does nothing when everything is present.
# Runs as root, or as a user who may use sudo (only apt-get runs through it).
set -euo pipefail

packages=(
  # posix-threads flavour: the win32 flavour of GCC 12 has no std::thread/std::mutex,
  # and ICU does not build with it
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  wine wine64
  # icupkg/pkgdata/genccode/gencmn run on the build machine while ICU is cross-built
  icu-devtools
  # dpkg-source unpacks the Debian source packages the libraries are built from
  dpkg-dev
  # GoogleTest's sources (/usr/src/googletest), cross-built for the unit tests
  googletest
  cmake make pkgconf
  # localedef: the zh_CN locale, under which wine takes code page 936 as a Chinese Windows does
  locales
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-packages.sh: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi

# The tests of code page 936 run wine under zh_CN.UTF-8; without the locale they are skipped.
chinese_locale() {
  if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
    "${as_root[@]}" localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
  fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-packages.sh: all packages present"
  chinese_locale
  exit 0
fi

echo "install-packages.sh: installing ${missing[*]}"
start=$SECONDS
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "TIME install-packages $((SECONDS - start))s"
chinese_locale
