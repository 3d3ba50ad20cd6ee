#!/usr/bin/env bash
# The service's hot-path figures, each beside its reference measured in the
# same run, for this build's runtime and, with BEFORE=path/to/brevane-runtime,
# an earlier one measured beside it (its application folder gets the shell
# wrapper the build used to write). Not run by CI.
#
#   BEFORE=/tmp/perf_before_runtime/brevane-runtime bash bench/http/rows.sh [build-folder]
#
# ROWS=http stops after the symbol lookup rows; ROWS=startup runs the large
# knowledge base rows alone.
#
# Rows (medians of REPEAT interleaved repetitions, 5 by default):
#   - CPU seconds per 10k symbol lookups (wrk -t4 -c32), beside nginx
#     serving the same answer bytes;
#   - lookups per second at -c32 and -c256 and p50 latency at -c1, beside nginx;
#   - `brevane symbol IApplication` start to exit, through the application
#     folder's command and calling the runtime directly, beside curl of the route;
#   - start to the first /healthz answer on the large generated knowledge
#     base (KB_FACTOR times its shape, 1 by default), start to the first
#     one that reports the graph loaded, and the peak memory
#     once the background builds are done, beside python3.11 reading each
#     nodes line with json.loads and beside the knowledge base's size; then
#     the p50 of a lexical and a default (hybrid) /v1/search on it.
# The services and nginx (one worker per core of theirs) share SERVICE_CPUS
# (0-3); wrk and the commands run on CLIENT_CPUS (4-7). BM25 beside Xapian
# and hybrid across corpus sizes are build/bench/bench_search_rows. Needs wrk, nginx, curl and /usr/bin/python3.11.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-build}
after="$root/$build/brevane-runtime/brevane-runtime"
before=${BEFORE:-}
duration=${DURATION:-4}
repeat=${REPEAT:-5}
service_cpus=${SERVICE_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
rows=${ROWS:-all}  # all, http or startup
route=/v1/symbol/IApplication.ActiveDocument
work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the answer file
pids=()
source "$here/common.sh"

cleanup() {
  kill_started
  for app in "$work"/app_*; do
    [ -x "$app/brevane" ] && ZURAZA_APP_DIR="$app" "$app/brevane" down --app-dir "$app" >/dev/null 2>&1 || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true
for tool in wrk nginx curl taskset /usr/bin/python3.11; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

subjects=(after)
[ -n "$before" ] && subjects=(before after)
exe_of() { if [ "$1" = before ]; then echo "$before"; else echo "$after"; fi; }
pin() { taskset -c "$client_cpus" "$@"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# field FILE N: the median of column N of $work/FILE.
field() { awk -v f="$2" '{print $f}' "$work/$1" | median; }
# CPU seconds used so far by the processes given.
cpu_seconds() {
  local ticks=0 pid
  for pid in "$@"; do ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz}'
}

# An application folder per subject: its runtime folder, the bundled sample
# and its `brevane` command (the old shell wrapper for an earlier runtime).
make_app() {
  local app="$work/app_$1" exe
  exe=$(exe_of "$1")
  mkdir -p "$app"
  ln -s "$(dirname "$exe")" "$app/brevane-runtime"
  ln -s "$root/data" "$app/data"
  if [ "$1" = before ]; then
    printf '#!/bin/sh\nexec "$(dirname "$(readlink -f "$0")")/brevane-runtime/brevane-runtime" brevane.__main__ "$@"\n' >"$app/brevane"
    chmod 755 "$app/brevane"
  else
    ln -s brevane-runtime/brevane-runtime "$app/brevane"
  fi
}

start_service() {  # SUBJECT: sets url_<subject>, pid_<subject>
  start_context "$work/svc_$1" env ZURAZA_EVENT_LOG=1 taskset -c "$service_cpus" "$(exe_of "$1")"
  printf -v "pid_$1" %s "$context_pid"
  printf -v "url_$1" %s "http://127.0.0.1:$context_port"
  wait_until_up "http://127.0.0.1:$context_port/healthz"
}

start_nginx() {
  local port cores
  port=$(free_port)
  cores=$(taskset -c "$service_cpus" nproc)
  write_nginx_conf "$port" "$cores"
  taskset -c "$service_cpus" nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  pid_nginx=$!
  url_nginx="http://127.0.0.1:$port"
  wait_until_up "$url_nginx$route"
}

# The p50 latency in milliseconds of a wrk --latency report on stdin.
p50_ms() {
  awk '$1 == "50%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) sub(/ms/, "", v);
                    else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; print v}'
}

# wrk_run NAME THREADS CONNECTIONS: appends "rps p50_ms cpu_per_10k" to $work/NAME.c<CONNECTIONS>.
wrk_run() {
  local name=$1 url_var="url_$1" pid_var="pid_$1" out cpu0 cpu1 requests rps p50 procs
  procs=("${!pid_var}")
  [ "$name" = nginx ] && procs+=($(pgrep -P "$pid_nginx"))
  cpu0=$(cpu_seconds "${procs[@]}")
  out=$(pin wrk --latency -t"$2" -c"$3" -d"${duration}s" "${!url_var}$route")
  cpu1=$(cpu_seconds "${procs[@]}")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p50=$(p50_ms <<<"$out")
  echo "$rps $p50 $(awk -v a="$cpu0" -v b="$cpu1" -v n="$requests" 'BEGIN {printf "%.3f", (b - a) / n * 10000}')" >>"$work/$name.c$3"
}

# ms for one run of a command: the median of RUNS (20) runs.
command_ms() {
  local runs=${RUNS:-20} i start
  for i in $(seq "$runs"); do
    start=$(date +%s%N)
    pin "$@" >/dev/null 2>&1
    echo $(( ($(date +%s%N) - start) / 1000 ))
  done | median | awk '{printf "%.2f", $1 / 1000}'
}

echo "== $(nproc) cores; services and nginx on $service_cpus, clients on $client_cpus; ${duration}s per wrk run; $repeat repetitions; $(date -u +%FT%TZ)"
if [ "$rows" != startup ]; then
for s in "${subjects[@]}"; do start_service "$s"; done
curl -s "$url_after$route" >"$work/answer.json"
echo "answer: $(wc -c <"$work/answer.json") bytes of $route"
start_nginx
for s in "${subjects[@]}"; do pin wrk -t4 -c32 -d1s "$(eval echo "\$url_$s")$route" >/dev/null; done  # warm

for _ in $(seq "$repeat"); do
  for name in "${subjects[@]}" nginx; do
    wrk_run "$name" 4 32
    wrk_run "$name" 4 256
    wrk_run "$name" 1 1
  done
done

printf '\n%-44s %12s %12s %12s\n' "symbol lookup over HTTP" "${subjects[@]}" nginx
row() {  # TITLE FILE FIELD
  local line
  line=$(printf '%-44s' "$1")
  for name in "${subjects[@]}" nginx; do line+=$(printf ' %12s' "$(field "$name.$2" "$3")"); done
  echo "$line"
  line=$(printf '%-44s' "  ratio to nginx")
  for name in "${subjects[@]}"; do
    line+=$(printf ' %11.2fx' "$(awk -v a="$(field "$name.$2" "$3")" -v b="$(field "nginx.$2" "$3")" 'BEGIN {print a / b}')")
  done
  echo "$line"
}
row "CPU s per 10k lookups (-t4 -c32)" c32 3
row "lookups per second (-c32)" c32 1
row "lookups per second (-c256)" c256 1
row "p50 ms (-c1)" c1 2
[ "$rows" = http ] && exit 0

echo
echo "== brevane symbol IApplication, start to exit (ms, median of ${RUNS:-20} runs per repetition)"
for s in "${subjects[@]}"; do
  make_app "$s"
  ZURAZA_APP_DIR="$work/app_$s" "$work/app_$s/brevane" up --app-dir "$work/app_$s" --no-runner >/dev/null
done
for _ in $(seq "$repeat"); do
  for s in "${subjects[@]}"; do
    app="$work/app_$s"
    ctx=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["context"]["url"])' "$app/.tmp/run/services.json")
    echo "$(ZURAZA_APP_DIR=$app command_ms "$app/brevane" symbol IApplication)" \
      "$(ZURAZA_APP_DIR=$app command_ms "$app/brevane-runtime/brevane-runtime" brevane.__main__ symbol IApplication)" \
      "$(command_ms curl -sf "$ctx/v1/symbol/IApplication")" >>"$work/cli.$s"
  done
done
for s in "${subjects[@]}"; do
  c=$(field "cli.$s" 1) r=$(field "cli.$s" 2) u=$(field "cli.$s" 3)
  printf '%-8s command %7s   runtime %7s   curl %7s   ratio %.2fx (%.2fx direct)\n' "$s" "$c" "$r" "$u" \
    "$(awk -v a="$c" -v b="$u" 'BEGIN {print a / b}')" "$(awk -v a="$r" -v b="$u" 'BEGIN {print a / b}')"
done

fi
echo
kb="$work/large_kb"
"$root/$build/bench/gen_large_kb" "$kb" "${KB_FACTOR:-1}" >/dev/null
kb_mb=$(du -sm "$kb" | awk '{print $1}')
echo "== large knowledge base (${KB_FACTOR:-1}x, $kb_mb MB): start to /healthz, peak memory"
nodes_ms() {
  local start
  start=$(date +%s%N)
  taskset -c "$service_cpus" /usr/bin/python3.11 -c 'import json, sys
for line in open(sys.argv[1], "rb"): json.loads(line)' "$kb/graph/static_nodes.jsonl"
  echo $(( ($(date +%s%N) - start) / 1000000 ))
}
for _ in $(seq "$repeat"); do
  for s in "${subjects[@]}"; do
    dir="$work/start_$s"
    rm -rf "$dir"
    mkdir -p "$dir"
    port=$(free_port)
    start=$(date +%s%N)
    ZURAZA_KB="$kb" ZURAZA_APP_DIR="$dir" taskset -c "$service_cpus" "$(exe_of "$s")" serve.run_server context \
      --port "$port" --app-dir "$dir" >"$dir/out.txt" 2>&1 &
    pid=$!
    until curl -sf -o /dev/null "http://127.0.0.1:$port/healthz"; do sleep 0.005; done
    ready=$(( ($(date +%s%N) - start) / 1000000 ))
    until curl -sf "http://127.0.0.1:$port/healthz" | grep -Eq '"graph_loaded": ?true'; do sleep 0.02; done
    loaded=$(( ($(date +%s%N) - start) / 1000000 ))
    curl -sf -o /dev/null "http://127.0.0.1:$port/v1/search?q=active%20document&k=8"
    curl -sf -o /dev/null "http://127.0.0.1:$port/v1/search?q=active%20document&k=8&backend=bm25"
    peak=$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$pid/status")
    search="http://127.0.0.1:$port/v1/search?q=save%20the%20active%20document&k=8"
    bm25=$(pin wrk --latency -t1 -c1 -d2s "$search&backend=bm25" | p50_ms)
    hybrid=$(pin wrk --latency -t1 -c1 -d2s "$search" | p50_ms)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    echo "$ready $peak $(nodes_ms) $bm25 $hybrid $loaded" >>"$work/start.$s"
  done
done
for s in "${subjects[@]}"; do
  r=$(field "start.$s" 1) p=$(field "start.$s" 2) n=$(field "start.$s" 3) l=$(field "start.$s" 6)
  printf '%-8s ready %6s ms   python json.loads %6s ms   ratio %.2fx   peak %5s MB = %.2fx the knowledge base\n' \
    "$s" "$r" "$n" "$(awk -v a="$r" -v b="$n" 'BEGIN {print a / b}')" "$p" "$(awk -v a="$p" -v b="$kb_mb" 'BEGIN {print a / b}')"
  printf '%-8s graph loaded %6s ms   ratio %.2fx\n' "$s" "$l" "$(awk -v a="$l" -v b="$n" 'BEGIN {print a / b}')"
done
echo "== /v1/search p50 over one kept-alive connection (wrk -c1), 'save the active document', k 8"
for s in "${subjects[@]}"; do
  printf '%-8s bm25 %7s ms   hybrid %7s ms\n' "$s" "$(field "start.$s" 4)" "$(field "start.$s" 5)"
done
