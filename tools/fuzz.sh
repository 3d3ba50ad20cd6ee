#!/usr/bin/env bash
# Runs one libFuzzer target for a while.
#   bash tools/fuzz.sh <target> <seconds>    e.g. bash tools/fuzz.sh multipart 60
# Targets: the files fuzz/<target>_fuzz.cpp. Builds them with clang++ into
# build-fuzz/; the corpus grows in build-fuzz/corpus/<target>, seeded from
# fuzz/seeds/<target>; a crashing input is written to build-fuzz/crash-<target>-*.
# Every crash found becomes a regression test in the normal suite.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -ne 2 ]]; then
  echo "usage: bash tools/fuzz.sh <target> <seconds>" >&2
  exit 2
fi
target=$1
seconds=$2
if [[ ! -f "fuzz/${target}_fuzz.cpp" ]]; then
  echo "no fuzz target '${target}'; targets: $(cd fuzz && ls ./*_fuzz.cpp | sed 's|./||; s|_fuzz.cpp||' | tr '\n' ' ')" >&2
  exit 2
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DBREVANE_FUZZ=ON -DBREVANE_BUILD_TESTS=OFF -DBREVANE_BUILD_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz --target "fuzz_${target}"
corpus="build-fuzz/corpus/${target}"
mkdir -p "$corpus"
seeds=()
if [[ -d "fuzz/seeds/${target}" ]]; then seeds=("fuzz/seeds/${target}"); fi
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
exec "build-fuzz/fuzz/fuzz_${target}" "$corpus" "${seeds[@]}" -max_total_time="$seconds" \
  -max_len=262144 -artifact_prefix="build-fuzz/crash-${target}-" -print_final_stats=1
