#!/usr/bin/env bash
# Installs what is missing, builds the program and runs every test.
# Usage: bash scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j 2

# The same tests on a build checked by AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; the end-to-end tests run the checked program.
# Any report ends the process with status 86, which no test expects.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON
cmake --build build-asan -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:exitcode=86 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86 \
  ctest --test-dir build-asan --output-on-failure -j 2

# A short run of each fuzz target on its seeds (clang, a build of its own);
# fuzz/README.md tells how to run them longer.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DFUZZ=ON -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$(nproc)" --target json_fuzz skin_list_fuzz decode_declared_fuzz content_coding_fuzz
bash fuzz/run.sh build-fuzz 20

bash scripts/test-windows.sh  # the Windows .exe, cross-built and tested under wine
