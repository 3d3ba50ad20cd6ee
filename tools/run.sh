#!/usr/bin/env bash
# Installs, builds and starts the combined service (context service and live
# runner) on the bundled sample knowledge base in data/. Extra arguments go to
# the server launcher, e.g. tools/run.sh --port 8765.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
exec build/brevane-runtime/brevane-runtime serve.run_server combined "$@"
