#!/usr/bin/env bash
# The Windows build: cross-builds the 64-bit .exe and the unit tests with mingw-w64, checks that
# the .exe needs only the system's DLLs, and runs the unit and end-to-end tests under wine.
# Installs what is missing and builds the static libraries first (about 6 minutes on 2 cores; they
# are kept in the test command's cache, scripts/deps/cache.sh, and later runs reuse them). Runs as
# root, or as a user who may use sudo (only apt-get runs through it).
#
# Usage:  bash scripts/test-windows.sh
#         BUILD_DIR=<folder> WINDEPS_DIR=<folder> bash scripts/test-windows.sh
#           (the .exe is built in <BUILD_DIR>-win, default build-win; the libraries in WINDEPS_DIR,
#           default windeps in the test command's cache)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=deps/cache.sh
. scripts/deps/cache.sh
# shellcheck source=deps/timings.sh
. scripts/deps/timings.sh
BUILD=$(realpath -m "${BUILD_DIR:-build}-win")
WINDEPS_DIR=$(realpath -m "${WINDEPS_DIR:-$SKIN_CACHE/windeps}")
start=$SECONDS

timed "Windows packages" bash scripts/windows/install-packages.sh
timed "Windows libraries" env WINDEPS_DIR="$WINDEPS_DIR" bash scripts/windows/build-deps.sh

windows_build() {
  cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
    -DWINDEPS_PREFIX="$WINDEPS_DIR/prefix" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
  cmake --build "$BUILD" -j "$(nproc)"
}
timed "Windows build" windows_build

# One self-contained .exe: every DLL it imports comes with Windows.
system_dlls='^(kernel32|advapi32|bcrypt|crypt32|msvcrt|secur32|winhttp|ws2_32)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$BUILD/skin_downloader.exe" | sed -n 's/^\s*DLL Name: //p')
echo "skin_downloader.exe imports: $(echo "$imports" | tr '\n' ' ')"
if echo "$imports" | grep -viE "$system_dlls"; then
  echo "skin_downloader.exe needs a DLL that Windows does not have (above)" >&2
  exit 1
fi

# A wine prefix of this run's own, removed at the end. One wine server and session serve every
# run: starting them takes seconds, a run inside them a fraction of one. The session is started
# (wineboot) before any test: under wine 8, a program that was itself the first process of a
# persistent server's session was seen to hang.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/wineprefix.XXXXXX")
export WINEPREFIX WINEDEBUG=-all LANG=C.UTF-8
cleanup() {
  wineserver -k 2>/dev/null || true   # this prefix's server and session only
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot --init >/dev/null 2>&1

# shellcheck disable=SC2046
timed "Windows tests" ctest --test-dir "$BUILD" --output-on-failure -j 2 $(junit_file windows)
echo "TIME test-windows $((SECONDS - start))s"
