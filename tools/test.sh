#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
#   bash tools/test.sh              build/ as a release build
#   bash tools/test.sh --sanitize   build-sanitize/ under AddressSanitizer and
#                                   UndefinedBehaviorSanitizer; any report fails
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" != "--sanitize" ]]; then
  bash tools/build.sh
  cd build
  exec ctest --output-on-failure -j "$(nproc)" --timeout 300
fi

bash tools/install_deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DBREVANE_BUILD_BENCHMARKS=OFF -DBREVANE_STATIC_PYTHON=OFF \
  -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=address,undefined" \
  "${launcher[@]}" >/dev/null
cmake --build build-sanitize -j "$(nproc)"
# Child processes (the runtime started by end-to-end tests) inherit these.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd build-sanitize
exec ctest --output-on-failure -j "$(nproc)" --timeout 600
