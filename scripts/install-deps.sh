#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Safe to run again: it does nothing when everything is present.
# Runs as root, or as a user who may use sudo (only apt-get runs through it).
set -euo pipefail

packages=(
  cmake g++ make pkgconf
  libcurl4-openssl-dev libssl-dev libxml2-dev libuchardet-dev libicu-dev zlib1g-dev
  libgtest-dev
  python3 openssl curl
  # the layout check of the full test run (scripts/check-format.sh)
  clang-format
  # the checked builds: clang with libFuzzer and the sanitizer runtimes (fuzz/);
  # the runtimes' package is named after clang's version, so it is added below
  clang
  # the fault matrix: GNU time reads peak memory; setpriv and prlimit run the
  # program as another user and under a file-size limit; strace slows its writes
  time util-linux strace
  # the instruction count of tests/e2e/test_instructions.py (callgrind)
  valgrind
  # the system roots of the release and other-release stages are mounted (a minimal system has
  # no mount)
  mount
  # the user's machine table makes zh_CN.GB18030 and zh_CN.GBK with localedef, which
  # takes its character maps from here
  locales
  # the release's .deb (debian/, dpkg-buildpackage) and its check
  debhelper lintian build-essential
  # every compilation of the test command goes through the compiler cache
  ccache
  # the portable release links libxml2's static archive, which needs liblzma's: Debian 12's
  # libxml2-dev brings it, Debian 13's does not; and Debian 13's libcrypto needs libzstd's
  liblzma-dev libzstd-dev
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
updated=0

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

apt_update_once() {
  if [ "$updated" = 0 ]; then
    if [ ${#as_root[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
      echo "install-deps.sh: run as root or install sudo" >&2
      exit 1
    fi
    "${as_root[@]}" apt-get update -qq
    updated=1
  fi
}

install_missing() {
  local p missing=()
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  apt_update_once
  # sudo starts apt with a clean environment, so the setting goes through env
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_missing "${packages[@]}"

# libFuzzer and the sanitizer runtimes come in a package named after clang's major version:
# libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13. It is only a recommendation
# of clang's, so it is installed by name, the version read from the clang installed above.
fuzzer_runtime_present() {
  # /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a, or lib/<target>/
  compgen -G "$(clang -print-resource-dir)/lib/*/libclang_rt.fuzzer*.a" >/dev/null
}
if ! fuzzer_runtime_present; then
  clang_major=$(clang --version | sed -n '1s/.*clang version \([0-9][0-9]*\)\..*/\1/p')
  if [ -z "$clang_major" ]; then
    echo "install-deps.sh: cannot read clang's version from: $(clang --version | sed -n 1p)" >&2
    exit 1
  fi
  install_missing "libclang-rt-$clang_major-dev"
  fuzzer_runtime_present || { echo "install-deps.sh: clang has no libFuzzer runtime" >&2; exit 1; }
fi
