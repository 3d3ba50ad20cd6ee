#!/usr/bin/env bash
# Side-by-side HTTP figures: the context service on the sample knowledge
# base, nginx serving the same answer bytes as a static file (one worker per
# core) and a minimal FastAPI app under uvicorn serving them too, all driven
# by wrk on this machine. Not run by CI.
#
#   bash bench/http/compare.sh [build-folder]      # DURATION=10 by default
#
# Needs wrk, nginx, python3-fastapi and python3-uvicorn (Debian packages; the
# FastAPI app runs under Debian's /usr/bin/python3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
exe="$root/$build/brevane-runtime/brevane-runtime"
duration=${DURATION:-10}
route=/v1/symbol/IApplication
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the answer file
pids=()
source "$here/common.sh"

cleanup() {
  kill_started
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

# start_service LOG_SWITCH: sets service_url, service_pid, service_dir.
start_service() {
  service_dir="$work/app_log_$1"
  start_context "$service_dir" env ZURAZA_EVENT_LOG="$1" "$exe"
  service_pid=$context_pid
  service_url="http://127.0.0.1:$context_port"
  wait_until_up "$service_url/healthz"
}

stop_service() {
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
}

start_nginx() {
  local port
  port=$(free_port)
  write_nginx_conf "$port" auto
  nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  nginx_url="http://127.0.0.1:$port"
  wait_until_up "$nginx_url$route"
}

start_fastapi() {
  local port
  port=$(free_port)
  (cd "$here" && BENCH_BODY_FILE="$work/answer.json" exec /usr/bin/python3 -m uvicorn fastapi_app:app --host 127.0.0.1 \
    --port "$port" --log-level warning --no-access-log) &
  pids+=($!)
  fastapi_url="http://127.0.0.1:$port"
  wait_until_up "$fastapi_url$route"
}

# wrk_line NAME THREADS CONNECTIONS URL: one summary line.
wrk_line() {
  local out
  out=$(wrk --latency -t"$2" -c"$3" -d"${duration}s" "$4")
  local rps p50 errors
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$out" | tr -s ' ' | tr '\n' ';' || true)
  printf '%-34s %12s req/s   p50 %-9s %s\n' "$1 (-t$2 -c$3)" "$rps" "$p50" "${errors:-no errors}"
}

echo "== $(nproc) cores, ${duration}s per run, $(date -u +%FT%TZ)"
start_service 1
curl -s "$service_url$route" >"$work/answer.json"
echo "answer: $(wc -c <"$work/answer.json") bytes of $route"
start_nginx
start_fastapi

echo "== symbol lookup, keep-alive"
for c in 32 1; do
  t=$((c < 4 ? c : 4))
  wrk_line "service" "$t" "$c" "$service_url$route"
  wrk_line "nginx" "$t" "$c" "$nginx_url$route"
  wrk_line "fastapi" "$t" "$c" "$fastapi_url$route"
done

echo "== service throughput by connections"
for c in 1 2 4 8 16 32 64 128; do
  wrk_line "service" "$((c < 8 ? c : 8))" "$c" "$service_url$route"
done

echo "== c1000 for 20 s, event lines"
log="$service_dir/.tmp/logs/hosted_events.jsonl"
before=$( [ -f "$log" ] && wc -l <"$log" || echo 0)
out=$(wrk -t8 -c1000 -d20s "$service_url$route")
requests=$(awk '/requests in/ {print $1}' <<<"$out")
echo "$out" | grep -E 'requests in|Socket errors|Non-2xx|Requests/sec' | sed 's/^/  /'
python3 - "$log" "$before" "$requests" <<'PY'
import json, sys
path, before, requests = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
records = [json.loads(line) for line in open(path, "rb").read().split(b"\n")[before:-1]]
whole = sum(1 for r in records if r["endpoint"] == "/v1/symbol/IApplication")
ids = len({r["request_id"] for r in records})
print("  event lines added %d (all whole JSON, %d distinct request ids), wrk completed %d, in flight at the end %d"
      % (whole, ids, requests, whole - requests))
PY

echo "== 200 connections sending their heads one byte a second, /healthz from fresh connections"
python3 "$here/slow_clients.py" "${service_url##*:}" 200 20 | sed 's/^/  /'

echo "== event log on versus off"
wrk_line "service, log on" 4 32 "$service_url$route"
stop_service
start_service 0
wrk_line "service, log off" 4 32 "$service_url$route"
stop_service
