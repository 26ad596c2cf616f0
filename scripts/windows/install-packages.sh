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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-packages.sh: all packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-packages.sh: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install-packages.sh: installing ${missing[*]}"
start=$SECONDS
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "TIME install-packages $((SECONDS - start))s"
