#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it against the
# bundled sample site; the images land in build/demo/img.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target skin_downloader >/dev/null
python3 demo/run_demo.py
