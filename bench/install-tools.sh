#!/usr/bin/env bash
# Installs what the benchmark needs beyond the build's own packages: nginx to
# serve the local site, curl and openssl, perf for --profile and valgrind for
# --instructions. Installs only what is missing, so it needs root (or sudo)
# only then.
# Usage: install-tools.sh [--profile] [--instructions]
set -euo pipefail

packages=(nginx curl openssl python3 ca-certificates time)
for arg in "$@"; do
  if [ "$arg" = "--profile" ]; then packages+=(linux-perf); fi
  if [ "$arg" = "--instructions" ]; then packages+=(valgrind); fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
# Only the nginx binary is wanted: the system service stays off (the benchmark
# starts its own nginx with its own configuration).
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}"
