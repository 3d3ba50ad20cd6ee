#!/usr/bin/env bash
# The main job: installs what is missing, builds, and brings up the combined
# service (the context service on the bundled sample knowledge base in data/
# and the live runner, with the ZURAZA simulator) in the background through
# the brevane command line. Prints the status table, where the services
# listen and how to stop them. Extra arguments go to `brevane up`, e.g.
# tools/run.sh --no-runner.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh app
# Interface introspection reads the type libraries of the sample
# installation unless a real ZURAZA-3D Bin folder is named.
export ZURAZA_BIN="${ZURAZA_BIN:-$PWD/data/bin}"
status=0
build/brevane up --app-dir build "$@" || status=$?
echo
echo "Listening (from build/.tmp/run/services.json):"
/usr/bin/python3.11 - build/.tmp/run/services.json <<'PY'
import json, sys
for name, entry in json.load(open(sys.argv[1])).items():
    print(f"  {name:9} {entry.get('url')}  (pid {entry.get('pid')})")
PY
echo
echo "Try:  build/brevane symbol IApplication.ActiveDocument"
echo "Stop: build/brevane down --app-dir build"
exit "$status"
