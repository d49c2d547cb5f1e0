# Shared by bench/run and bench/soak: the service in release mode, nginx as the "kk" comparison
# and the mock App Store, and the logged-in players. Source it after setting `build`, `root`.
# Everything listens on 127.0.0.1 only; every wait below is bounded.

port=${BENCH_PORT:-18901}
nginx_port=$((port + 1))
export BENCH_LUA="$root/bench/lua"
base_prefix="bench-$$-$RANDOM"
work=$(mktemp -d /tmp/varnholt-bench.XXXXXX)
ceiling="$build/bench/varnholt-ceiling"
mysql_port=${VARNHOLT_MYSQL_PORT:-13306}
redis_port=${VARNHOLT_REDIS_PORT:-16379}
pids=()
pin=""      # taskset prefix of the service, nginx and the ceiling tool
wrk_pin=""  # taskset prefix of wrk
ncores=$(nproc)
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Pins the measured programs to CPUs 0..N-1 and wrk to the CPUs after them (or all when none remain).
pin_cores() {
  local n=$1
  ((n > ncores)) && n=$ncores
  ncores=$n
  pin="taskset -c 0-$((n - 1))"
  if ((n < $(nproc))); then wrk_pin="taskset -c $n-$(($(nproc) - 1))"; fi
}

# A cancellation service that accepts and reads every request but never answers.
start_stalled_cancel() {
  stall_port=$((port + 2))
  python3 - "$stall_port" >/dev/null 2>&1 <<'PY' &
import asyncio, sys
async def hold(reader, writer):
    try:
        while await reader.read(65536):
            pass
    except Exception:
        pass
async def main():
    srv = await asyncio.start_server(hold, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await asyncio.sleep(600)
asyncio.run(main())
PY
  pids+=("$!")
  wait_port "$stall_port"
}

wait_port() {
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: nothing listens on $1" >&2
  return 1
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sql() { mariadb -h127.0.0.1 -P"$mysql_port" -uvarnholt -pvarnholt varnholt -N -B -e "$1"; }
# MariaDB's own counters, as "name value" lines: what a run asked of the server.
db_counters="Questions Com_select Com_insert Com_insert_select Com_update Com_begin Com_commit Com_rollback Com_set_option"
db_status() {
  local names
  names=$(sed "s/\([A-Za-z_]*\)/'\1'/g; s/ /,/g" <<<"$db_counters")
  sql "SHOW GLOBAL STATUS WHERE Variable_name IN ($names)"
}
# The server's process, for its CPU per request ("" when it cannot be read, e.g. another host).
db_pid() {
  local f
  f=$(sql "SELECT @@pid_file" 2>/dev/null) || return 0
  [[ -r $f ]] && cat "$f"
  return 0
}

# The mock App Store answers every receipt as valid; nginx also answers "kk" on /test.
start_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<NGX
worker_processes $ncores;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location = /test { default_type "application/json; charset=utf-8"; return 200 '"kk"'; }
    location = /verifyReceipt {
      default_type "application/json";
      return 200 '{"status":0,"receipt":{"transaction_id":"t","in_app":[{"transaction_id":"\$request_id","product_id":"p","purchase_date_ms":"1"}]}}';
    }
  }
}
NGX
  $pin nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
  pids+=("$!")
  wait_port "$nginx_port"
}

start_service() {
  {
    echo "mode: release"
    echo "port: $port"
    echo "brand: 1"
    echo "http_max_conn: 0"
    echo "cancel_user: http://127.0.0.1:$((port + 2))/cancel"
    # The stalled-peer run holds 2,000 calls to one service: above the default per-service cap
    # they would fail at once instead of waiting.
    echo "outbound:"
    echo "  max_inflight: 4096"
    echo "appkey_brand1: benchbenchbenchbenchbenchbench12"
    echo "appkey_other: benchbenchbenchbenchbenchbench34"
    echo "appstore_sandbox_url: http://127.0.0.1:$nginx_port/verifyReceipt"
    "$root/scripts/devstack" env
  } >"$work/config.yaml"
  (cd "$work" && VARNHOLT_HTTP_MODE=release exec $pin "$build/varnholt" >"$work/stdout.log" 2>"$work/stderr.log") &
  svc=$!
  pids+=("$svc")
  wait_port "$port"
}

# Logs in $1 players; "openid token" lines in $work/players.txt.
login_players() {
  : >"$work/players.txt"
  for ((i = 0; i < $1; i++)); do
    local a
    a=$(curl -s --max-time 10 -X POST -d "uuid=$base_prefix-player-$i&nickname=bench" \
      "http://127.0.0.1:$port/varnholt/v1/login")
    local tok oid
    tok=$(sed -n 's/.*"token":"\([0-9A-F]*\)".*/\1/p' <<<"$a")
    oid=$(sed -n 's/.*"openid":"\([0-9A-F]*\)".*/\1/p' <<<"$a")
    if [[ -z "$tok" || -z "$oid" ]]; then
      echo "bench: login failed: $a" >&2
      return 1
    fi
    echo "$oid $tok" >>"$work/players.txt"
  done
  export BENCH_PLAYERS="$work/players.txt"
}

# Stores $1 unsettled orders of the players in $work/orders-$2.txt.
prepare_orders() {
  "$ceiling" --prepare-orders "$1" --players "$work/players.txt" --out "$work/orders-$2.txt" \
    --mysql "127.0.0.1:$mysql_port"
  export BENCH_ORDERS="$work/orders-$2.txt"
}

# Orders of one prepared file that are settled now.
settled_orders() {
  local first prefix
  first=$(head -1 "$1" | cut -d' ' -f1)
  prefix=${first%_*}_
  sql "SELECT COUNT(*) FROM apple_order WHERE order_id LIKE '${prefix}%' AND status = 1"
}

# name -> "method|path|script|expect|body" (expect and body may be empty)
route() {
  local ok='"status":0,"msg":"done"'
  case "$1" in
    test) echo "GET|/test|get|\"kk\"|" ;;
    metrics) echo "GET|/metrics|get|varnholt_|" ;;
    login_new) echo "POST|/varnholt/v1/login|login_new|$ok|uuid=$base_prefix-sample&nickname=n" ;;
    login_returning) echo "POST|/varnholt/v1/login|post|$ok|uuid=$base_prefix-returning&nickname=n" ;;
    bean) echo "POST|/varnholt/v1/auth/bean/1/1/1/1|auth_post|$ok|bean=1" ;;
    order) echo "POST|/varnholt/v1/auth/order/1/1/1/1|auth_post|$ok|bean=60&url=" ;;
    is_verify) echo "POST|/varnholt/v1/is_verify|post|$ok|user_id=1&app_id=1&channel_id=1" ;;
    is_verify2) echo "POST|/varnholt/v1/is_verify2|post|\"status\":0|user_id=1&app_id=1&channel_id=1" ;;
    payback) echo "POST|/varnholt/v1/auth/payback/appstore/1/1/1/1|payback|$ok|" ;;
  esac
}
