#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  cmake g++ make pkgconf
  libcurl4-openssl-dev libssl-dev libxml2-dev libuchardet-dev libicu-dev zlib1g-dev
  libgtest-dev
  python3 openssl curl
  # the checked builds: clang with libFuzzer and the sanitizer runtimes (fuzz/)
  clang libclang-rt-14-dev
  # the fault matrix: GNU time reads peak memory; setpriv and prlimit run the
  # program as another user and under a file-size limit; strace slows its writes
  time util-linux strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
