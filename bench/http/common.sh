# Helpers the HTTP benchmark scripts source. They use $root (the source
# folder), $work (the run's scratch folder), $route and the array pids of
# the processes the script started.

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# wait_until_up URL [SECONDS [NAME]]: until URL answers (10 s by default), or
# names NAME (the URL by default) and exits.
wait_until_up() {
  for _ in $(seq $((${2:-10} * 40))); do curl -sf -o /dev/null "$1" && return 0; sleep 0.025; done
  echo "not answering: ${3:-$1}" >&2
  exit 1
}

# wait_until_loaded BASE_URL [SECONDS [NAME]]: until the context service at
# BASE_URL reports its graph loaded (it answers /healthz while loading).
wait_until_loaded() {
  for _ in $(seq $((${2:-10} * 40))); do
    curl -sf "$1/healthz" 2>/dev/null | grep -Eq '"loaded": ?true, ?"graph_loaded": ?true' && return 0
    sleep 0.025
  done
  echo "not loaded: ${3:-$1}" >&2
  exit 1
}

kill_started() { local pid; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }

# start_context DIR COMMAND...: COMMAND serve.run_server context on a free
# port with DIR, the bundled sample linked in, as its application folder;
# sets context_port and context_pid.
start_context() {
  local dir=$1
  shift
  mkdir -p "$dir"
  ln -sfn "$root/data" "$dir/data"
  context_port=$(free_port)
  ZURAZA_APP_DIR="$dir" "$@" serve.run_server context --port "$context_port" --app-dir "$dir" >"$dir/out.txt" 2>&1 &
  context_pid=$!
  pids+=("$context_pid")
}

# write_nginx_conf PORT WORKERS: $work/nginx.conf serving $work/answer.json at $route.
write_nginx_conf() {
  cat >"$work/nginx.conf" <<CONF
worker_processes $2;
pid $work/nginx.pid;
error_log $work/nginx_error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$1;
    location = $route { default_type application/json; alias $work/answer.json; }
  }
}
CONF
}
