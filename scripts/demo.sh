#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it against the
# bundled sample site; the images land in build/demo/img.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "demo: checking the Debian packages the build needs (installs what is missing)"
bash scripts/install-deps.sh
echo "demo: building build/skin_downloader (about a minute the first time)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target skin_downloader >/dev/null
echo "demo: starting the sample site on 127.0.0.1 and running the program"
exec python3 demo/run_demo.py
