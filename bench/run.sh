#!/usr/bin/env bash
# Benchmark of skin_downloader on a local copy of the site, against curl.
# Usage: bash bench/run.sh [--quick] [--profile] [--instructions] [other options of bench/bench.py]
# Installs nginx if missing (root needed only then), builds the program for the
# local site into build-bench/ (or the folder BENCH_BUILD names), generates the
# site (cached in the work folder, by default $TMPDIR/skin_downloader-bench)
# and prints the tables and targets for both site shapes.
set -euo pipefail
cd "$(dirname "$0")/.."

# The ports the bench build has built in; nginx listens on them on 127.0.0.1.
site_port=39443
img_port=39080

tools=()
# The main series and the instruction counts also run the page reading alone,
# the program's own code on the saved pages (bench/page_reading): with curl it
# makes the limit L.
targets=(skin_downloader page_reading)
for arg in "$@"; do
  if [ "$arg" = "--profile" ]; then tools+=(--profile); fi
  if [ "$arg" = "--instructions" ]; then tools+=(--instructions); fi
done
bash scripts/install-deps.sh
bash bench/install-tools.sh "${tools[@]}"

build=${BENCH_BUILD:-build-bench}
mkdir -p "$build"
log=$build/bench-build.log
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBENCH=ON \
         -DSITE_HOST="localhost:${site_port}" -DIMG_HOST="localhost:${img_port}" &&
       cmake --build "$build" -j 2 --target "${targets[@]}"; } >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "bench: building $build failed (whole log in $log)" >&2
  exit 1
fi

# No proxy may stand between the contenders and the local site.
unset http_proxy https_proxy all_proxy no_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY
umask 022
exec python3 bench/bench.py --binary "$build/skin_downloader" \
  --page-reading "$build/bench/page_reading/page_reading" \
  --site-port "$site_port" --img-port "$img_port" "$@"
