#!/usr/bin/env bash
# Whether this build's context service answers as an earlier runtime does:
# the bodies of a set of routes (symbols, members, paths, lexical and hybrid
# searches at several k, grounding contexts, a code check) from both, with
# request and session ids, timings and the application folders left out.
# Not run by CI.
#
#   BEFORE=/tmp/perf_before_runtime/brevane-runtime bash bench/http/same_answers.sh [build-folder] [KB]
#
# KB: a knowledge-base folder (ZURAZA_KB); the bundled sample when not given.
# Prints each route whose answers differ and a count; exits 1 when any does.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
kb=${2:-}
after="$root/$build/brevane-runtime/brevane-runtime"
before=${BEFORE:?BEFORE names the earlier runtime}
work=$(mktemp -d)
pids=()
source "$here/common.sh"
cleanup() {
  kill_started
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # NAME EXE: sets url_<NAME>
  start_context "$work/app_$1" env ${kb:+ZURAZA_KB=$kb} "$2"
  printf -v "url_$1" %s "http://127.0.0.1:$context_port"
  wait_until_loaded "http://127.0.0.1:$context_port" 60 "$1"
}
start a "$after"
start b "$before"

# The body of METHOD TARGET [JSON] from NAME, without what differs by run.
body() {
  local url_var="url_$1"
  if [ "$2" = GET ]; then
    curl -s "${!url_var}$3"
  else
    curl -s -X POST -H 'Content-Type: application/json' -d "$4" "${!url_var}$3"
  fi | sed -E 's/(req|sess)_[0-9a-f]{24}/\1_X/g; s#'"$work"'/app_[ab]#APP#g; s/"ms":[0-9.]+/"ms":N/g'
}

encode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }
requests=(
  "GET /healthz" "GET /v1/symbol/IApplication" "GET /v1/symbol/IApplication.ActiveDocument"
  "GET /v1/symbol/IApplication.Nope" "GET /v1/members/IApplication" "GET /v1/path?from=IApplication&to=IPart7"
  "GET /v1/manifest"
)
for task in "save the active document" "Create a sketch on the part" "Заполни основную надпись чертежа" \
  "Получи имя верхней детали" "document" "эскиз" "get name of part" "open file" "IApplication ActiveDocument"; do
  for extra in "&k=8&backend=bm25" "&k=3&backend=bm25" "&k=50&backend=bm25" "&k=8" "&k=20"; do
    requests+=("GET /v1/search?q=$(encode "$task")$extra")
  done
  requests+=("POST /v1/context {\"query\":\"$task\"}")
done
requests+=('POST /v1/verify-code {"code":"def run(app):\n    return app.ActiveDocument.Name\n"}')

differ=0
for request in "${requests[@]}"; do
  read -r method target json <<<"$request"
  if [ "$(body a "$method" "$target" "${json:-}")" != "$(body b "$method" "$target" "${json:-}")" ]; then
    echo "differs: $method $target"
    differ=$((differ + 1))
  fi
done
echo "${#requests[@]} answers compared, $differ differ (knowledge base: ${kb:-bundled sample})"
[ "$differ" -eq 0 ]
