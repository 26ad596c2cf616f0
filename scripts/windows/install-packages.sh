#!/usr/bin/env bash
# Installs the Debian packages that the Windows cross build and the wine test runs need,
# when any is missing. Safe to run again: it does nothing when everything is present.
# Must run as root (apt-get install, and build-deps.sh later adds a temporary apt source).
set -euo pipefail

packages=(
  # posix-threads flavour: the default win32 flavour of GCC 12 has no std::thread/std::mutex,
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

if [ "$(id -u)" -ne 0 ]; then
  echo "install-packages.sh: must run as root" >&2
  exit 1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-packages.sh: all packages present"
  exit 0
fi

echo "install-packages.sh: installing ${missing[*]}"
start=$SECONDS
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "TIME install-packages $((SECONDS - start))s"
