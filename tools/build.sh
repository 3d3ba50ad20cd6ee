#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (an
# application folder: build/brevane-runtime/brevane-runtime, build/data).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)"
