#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (an
# application folder: build/brevane-runtime/brevane-runtime, build/data).
#   bash tools/build.sh          everything, tests and benchmarks included
#   bash tools/build.sh app      only what the main job runs
# BREVANE_WERROR=ON turns compiler warnings into errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANE_WERROR="${BREVANE_WERROR:-OFF}" \
  "${launcher[@]}" >/dev/null
cmake --build build -j "$(nproc)" ${1:+--target "$1"}
