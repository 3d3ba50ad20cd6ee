#!/usr/bin/env bash
# Installs, builds and starts the context service on the bundled sample
# knowledge base in data/; it prints its URL and publishes it in
# build/.tmp/run/services.json. Extra arguments go to the server launcher,
# e.g. tools/run.sh --port 8765. (The combined service with the live runner
# comes with the runner.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
exec build/brevane-runtime/brevane-runtime serve.run_server context "$@"
