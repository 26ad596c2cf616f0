#!/usr/bin/env bash
# Installs what is missing, builds the program and runs every test (what CI runs).
# Runs as root, or as a user who may use sudo for apt-get.
#
# Usage: bash scripts/test.sh            everything: Release, sanitizer, fuzz and Windows stages,
#                                        the release built twice and compared, its Linux files
#                                        tried on Debian 12, 13 and unstable, and the quick tier
#                                        on Debian 13 (with the sanitizer build's tests) and
#                                        Debian unstable (system roots)
#        bash scripts/test.sh --quick    the layout check and the Release build's unit and
#                                        end-to-end tests only
#        bash scripts/test.sh --sanitized  the quick tier, then the same tests on the
#                                        sanitizer build
#
# BUILD_DIR=<folder> names the build folders (default build: build, build-asan, build-fuzz,
# build-win); WINDEPS_DIR=<folder> is handed on to scripts/test-windows.sh.
#
# What a run builds is kept for the next, outside the clone (scripts/deps/cache.sh; SKIN_CACHE,
# default ~/.cache/skin_downloader): every compilation goes through ccache, and the Windows
# libraries, the portable build's libcurl and the system roots' bases are kept under a key of what
# they are made from. The release that is built twice and compared is compiled without the cache.
# The run ends with a table of its stages, their seconds and what each took from a cache, then the
# ten slowest tests (also in <build>/timings/).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
sanitized=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  --sanitized) sanitized=1 ;;
  *) echo "usage: bash scripts/test.sh [--quick | --sanitized]" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-build}
start=$SECONDS

# shellcheck source=deps/cache.sh
. scripts/deps/cache.sh
# shellcheck source=deps/timings.sh
. scripts/deps/timings.sh
SKIN_TIMINGS=$(realpath -m "$build/timings")
rm -rf "$SKIN_TIMINGS"
mkdir -p "$SKIN_TIMINGS"
export SKIN_TIMINGS
table() {
  echo
  python3 scripts/deps/timings_table.py "$SKIN_TIMINGS" | tee "$SKIN_TIMINGS/table.txt"
}
trap table EXIT

timed "install packages" bash scripts/install-deps.sh

# Every compilation through ccache, one folder for every clone on this machine (and the builds in
# the system roots). Paths under the clone are hashed relative to it, and the build folder is not
# hashed, so another clone in another place finds what this one compiled.
export CCACHE_DIR=${CCACHE_DIR:-$SKIN_CACHE/ccache} CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
mkdir -p "$CCACHE_DIR"

# Every C++ file as clang-format lays it out (.clang-format; --fix rewrites them): seconds, so
# the quick tier catches a layout difference too.
timed "layout check" bash scripts/check-format.sh

# The end-to-end tests wait more than they compute (on their fake servers, time bounds and
# signals): at two at once on two processors, the closing table showed them 40 % busy (the
# sanitizer build's 62 %). One more than the processors keeps them busy without queueing.
test_jobs=${TEST_JOBS:-$(($(nproc) + 1))}

release_build() {
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
  cmake --build "$build" -j "$(nproc)"
}
timed "Release build" release_build
# shellcheck disable=SC2046
timed "Release tests" ctest --test-dir "$build" --output-on-failure -j "$test_jobs" $(junit_file release)

if [ "$quick" = 1 ]; then
  echo "TIME test.sh --quick $((SECONDS - start))s"
  exit 0
fi

# The same tests on a build checked by AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; the end-to-end tests run the checked program.
# Any report ends the process with status 86, which no test expects.
sanitizer_build() {
  cmake -S . -B "$build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON
  cmake --build "$build-asan" -j "$(nproc)"
}
timed "sanitizer build" sanitizer_build
# shellcheck disable=SC2046
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:exitcode=86 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
  timed "sanitizer tests" ctest --test-dir "$build-asan" --output-on-failure -j "$test_jobs" $(junit_file sanitizer)

if [ "$sanitized" = 1 ]; then
  echo "TIME test.sh --sanitized $((SECONDS - start))s"
  exit 0
fi

# A short run of each fuzz target on its seeds (clang, a build of its own);
# fuzz/README.md tells how to run them longer.
fuzz_build() {
  cmake -S . -B "$build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DFUZZ=ON -DBUILD_TESTING=OFF -DWARNINGS_AS_ERRORS=ON
  cmake --build "$build-fuzz" -j "$(nproc)" --target json_fuzz skin_list_fuzz decode_declared_fuzz content_coding_fuzz
}
timed "fuzz build" fuzz_build
timed "fuzz runs" bash fuzz/run.sh "$build-fuzz" 20

# The Windows .exe, cross-built and tested under wine (its stages are its own)
BUILD_DIR=$build bash scripts/test-windows.sh

# The release built twice from this commit, in two folders, and compared byte for byte, without
# the compiler cache; it takes the Windows libraries the stage above built. It builds the commit,
# so uncommitted changes skip it.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
if [ -z "$(git status --porcelain)" ]; then
  timed "release built twice, compared (no ccache)" bash scripts/release-check.sh
  # The Linux release where users run it: the portable program and the very .deb of the release
  # in minimal system roots of Debian 12, 13 and unstable, and the package built from debian/ on
  # Debian 13 (scripts/linux-release-test.sh; needs Debian's archive, caches the roots' bases).
  version=$(sed -n 's/^project(skin_downloader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  timed "Linux release in system roots" "${as_root[@]}" env SKIN_CACHE="$SKIN_CACHE" SKIN_TIMINGS="$SKIN_TIMINGS" \
    bash scripts/linux-release-test.sh "build-release-a.dist/skin_downloader-$version-linux-x86_64.tar.gz" \
    "build-release-a.dist/skin-downloader_${version}_amd64.deb"
else
  echo "SKIP release check and Linux release roots: the tree has uncommitted changes (the release is built from the commit)"
fi

# The quick tier on Debian 13 (trixie) and Debian unstable (sid), each in a system root of its
# own with a clean clone of this commit (scripts/sysroot-test.sh); on Debian 13 the sanitizer
# build's tests too, as libcurl 8 uses the program's memory at other times than 7.88 does (it
# reads a connection's last TLS records while the handle is cleaned up). Making a system root
# needs Debian's archive, from the machine's apt configuration: without it this stage fails,
# saying so; a second run takes the cached base, and the compilers take this machine's ccache.
timed "system root trixie" "${as_root[@]}" env SKIN_CACHE="$SKIN_CACHE" SKIN_TIMINGS="$SKIN_TIMINGS" \
  bash scripts/sysroot-test.sh trixie --sanitized
timed "system root sid" "${as_root[@]}" env SKIN_CACHE="$SKIN_CACHE" SKIN_TIMINGS="$SKIN_TIMINGS" \
  bash scripts/sysroot-test.sh sid
echo "TIME test.sh $((SECONDS - start))s"
