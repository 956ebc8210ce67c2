#!/usr/bin/env bash
# The HTTP benchmark: builds Release, seeds a database, measures the service with wrk and
# prints every figure beside its ceiling measured in the same run (the same SQL bare on one
# connection; nginx answering health, and the settings answer's body, from memory). See
# "Benchmarks" in the README.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]
  --users N          seeded users, each with a session and a settings document (10000)
  --doc-size S       settings document size: 1k, 16k, 60k or bytes (1k)
  --rounds N         rounds; figures are medians, peak RSS and threads the maximum (1)
  --duration S       seconds of each measured wrk run and each SQL ceiling run (10)
  --warmup S         seconds of an unmeasured run (wrk or SQL loop) before each measured one (1)
  --connections N    wrk connections (64)
  --threads N        wrk threads (8)
  --nginx-workers N  nginx worker_processes, or auto (default: the service's I/O thread count)
  --idle N           also hold N idle keep-alive connections on a fresh service (off)
  --streams N        also hold N idle event streams, one per user, on a fresh service (off)
  --scenarios LIST   comma-separated subset of health,me,settings,put,patch,mixed
                     (health,me,settings,put,patch); settings: also beside nginx serving
                     the same answer's body from memory; patch: one member of the document of
                     each user the PUT writes, set to a value of the same length as a merge
                     patch, beside the PUT of the whole document; mixed: half the
                     connections GET settings while half PUT, beside each half alone
  --db KIND          sqlite, or postgres: a PostgreSQL 15 server started in the work directory,
                     seeded with the same rows (sqlite)
  --pool N           SYNC_DB_POOL of the service on PostgreSQL (8)
  --instances N      1, or 2 (PostgreSQL only): also measure me, settings and put on two
                     service processes on the one database, half the connections and half the
                     users against each (1)
  --dir PATH         work directory (default: a new one under $TMPDIR or /tmp, removed after)
  --jobs N           build parallelism (4)
  --no-build         use build-release as it is
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
users=10000 doc_size=1k rounds=1 duration=10 warmup=1 connections=64 threads=8
nginx_workers="" idle=0 streams=0 scenarios="health,me,settings,put,patch" dir="" jobs=4 build=1
db_kind=sqlite pool=8 instances=1
while [ $# -gt 0 ]; do
  case "$1" in
    --users) users=$2; shift 2 ;;
    --doc-size) doc_size=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --nginx-workers) nginx_workers=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --db) db_kind=$2; shift 2 ;;
    --pool) pool=$2; shift 2 ;;
    --instances) instances=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
[ "$db_kind" = sqlite ] || [ "$db_kind" = postgres ] || { echo "--db is sqlite or postgres" >&2; exit 2; }
for n in "$users" "$rounds" "$duration" "$connections" "$threads" "$idle" "$streams" "$jobs" "$pool"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "not a whole number: $n" >&2; exit 2; }
done
[ "$instances" = 1 ] || { [ "$instances" = 2 ] && [ "$db_kind" = postgres ]; } ||
  { echo "--instances is 1, or 2 with --db postgres" >&2; exit 2; }
[ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] || { echo "--rounds is 1 to 20" >&2; exit 2; }
[ "$duration" -ge 1 ] && [ "$duration" -le 600 ] || { echo "--duration is 1 to 600" >&2; exit 2; }
[[ "$warmup" =~ ^[0-9]+$ ]] && [ "$warmup" -le 60 ] || { echo "--warmup is 0 to 60" >&2; exit 2; }
[ "$threads" -ge 1 ] && [ "$connections" -ge "$threads" ] ||
  { echo "--connections must be at least --threads" >&2; exit 2; }
[ "$idle" -le 20000 ] || { echo "--idle is at most 20000" >&2; exit 2; }
# The service's default limit of event streams is 10,000.
[ "$streams" -le 10000 ] && [ "$streams" -le "$users" ] ||
  { echo "--streams is at most 10000 and at most --users" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null && command -v curl >/dev/null ||
  { echo "needs wrk, nginx and curl: run scripts/install-deps.sh" >&2; exit 1; }

# The service's own rule for its I/O threads (server/sync/app/main.cpp); nginx gets as many workers.
cores=$(nproc)
io_threads=$(( cores / 2 )); [ $io_threads -lt 2 ] && io_threads=2; [ $io_threads -gt 8 ] && io_threads=8
[ -n "$nginx_workers" ] || nginx_workers=$io_threads
# wrk gives each thread connections/threads of them, rounded down.
real_connections=$(( connections / threads * threads ))
# The mixed scenario runs two wrk at once, each with half the connections and half the threads.
half_threads=$(( threads / 2 )); [ $half_threads -lt 1 ] && half_threads=1
half_connections=$(( connections / 2 / half_threads * half_threads ))
if [[ ",$scenarios," == *",mixed,"* ]] && [ "$half_connections" -lt 1 ]; then
  echo "--scenarios mixed needs --connections of at least 2 * (--threads / 2)" >&2; exit 2
fi

# ---- processes: every one started here is stopped by its PID, also on Ctrl-C or error ----
started=()
work_made=0
stop_pid() {  # PID: TERM, up to 15 s, then KILL
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
pg_data=""
as_pg() {  # COMMAND...: as the postgres user when root (initdb and postgres refuse root)
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  local pid
  for pid in "${started[@]}"; do stop_pid "$pid"; done
  started=()
  if [ -n "$pg_data" ]; then
    as_pg /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_data" -m fast -w -t 60 stop >/dev/null 2>&1 || true
    pg_data=""
  fi
  if [ "$work_made" = 1 ] && [ -n "$dir" ]; then rm -rf "$dir"; fi
}
trap cleanup EXIT
trap 'echo "interrupted" >&2; exit 130' INT TERM
forget() {  # PID: no longer running, drop it from the list
  local kept=() pid
  for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  started=("${kept[@]}")
}

if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrelle-bench.XXXXXX")
  work_made=1
else
  mkdir -p "$dir"
fi

# ---- build ------------------------------------------------------------------------------
bin=$root/build-release
if [ "$build" = 1 ]; then
  echo "building Release in $bin"
  cmake -S "$root" -B "$bin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >"$dir/cmake.log" 2>&1 ||
    { cat "$dir/cmake.log" >&2; exit 1; }
  cmake --build "$bin" -j"$jobs" --target vantrelle-sync bench_seed sql_ceiling pg_ceiling idle_connections \
    >"$dir/build.log" 2>&1 || { tail -50 "$dir/build.log" >&2; exit 1; }
fi
for tool in vantrelle-sync bench_seed sql_ceiling pg_ceiling idle_connections; do
  [ -x "$bin/$tool" ] || { echo "missing $bin/$tool (build first)" >&2; exit 1; }
done

# ---- seed ---------------------------------------------------------------------------------
db=$dir/bench.db tokens=$dir/tokens.txt document=$dir/document.json
echo "seeding $users users with $doc_size documents"
"$bin/bench_seed" --db "$db" --users "$users" --doc-size "$doc_size" --tokens "$tokens" \
  --document "$document"

# ---- helpers --------------------------------------------------------------------------------
# Ports are taken below the kernel's range for the local ports of outgoing connections: one held
# by a client's connection (wrk's, another program's) answers no connect, so looks free, and
# a bind of it fails.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
port_span=$(( ephemeral_low - 20000 ))
[ "$port_span" -ge 1000 ] || port_span=30000
free_port() {  # a loopback port nobody listens on
  local i port
  for ((i = 0; i < 200; i++)); do
    port=$(( 20000 + RANDOM % port_span ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return 0; fi
  done
  echo "no free port found" >&2; return 1
}
wait_health() {  # PORT PID: until health answers, at most 10 s
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$2" 2>/dev/null || { echo "process $2 ended during start" >&2; return 1; }
    curl -fsS -o /dev/null "http://127.0.0.1:$1/api/v1/health" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no answer on port $1 within 10 s" >&2; return 1
}
status_field() {  # PID FIELD: the number in /proc/PID/status (0 when gone)
  awk -v f="$2:" '$1 == f { print $2; found = 1 } END { if (!found) print 0 }' \
    "/proc/$1/status" 2>/dev/null || echo 0
}

service_pid="" service_port=""
start_service() {
  service_port=$(free_port)
  SYNC_DB=$service_db SYNC_DB_POOL=$pool SYNC_LISTEN=127.0.0.1:$service_port \
    "$bin/vantrelle-sync" >>"$dir/service.log" 2>&1 &
  service_pid=$!
  started+=("$service_pid")
  wait_health "$service_port" "$service_pid" || { tail -20 "$dir/service.log" >&2; exit 1; }
}
stop_service() {
  stop_pid "$service_pid"
  forget "$service_pid"
  service_pid=""
}
# A second instance on the same database, for --instances 2.
second_pid="" second_port=""
start_second() {
  second_port=$(free_port)
  SYNC_DB=$service_db SYNC_DB_POOL=$pool SYNC_LISTEN=127.0.0.1:$second_port \
    "$bin/vantrelle-sync" >>"$dir/service.log" 2>&1 &
  second_pid=$!
  started+=("$second_pid")
  wait_health "$second_port" "$second_pid" || { tail -20 "$dir/service.log" >&2; exit 1; }
}
stop_second() {
  stop_pid "$second_pid"
  forget "$second_pid"
  second_pid=""
}

nginx_pid="" nginx_port=""
# The body of one user's settings answer, as the service gives it (settings_body below); nginx
# serves it from memory beside the settings GET, so that the GET of a large document has a
# ceiling of the same bytes on the wire.
settings_body=$dir/settings_body.json
start_nginx() {
  nginx_port=$(free_port)
  local n=$dir/nginx
  mkdir -p "$n/tmp"
  cat >"$n/nginx.conf" <<EOF
worker_processes $nginx_workers;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  keepalive_requests 100000000;
  # The settings body is a file read once: its descriptor and size stay open in the cache and
  # its bytes in the kernel's page cache, which sendfile sends from.
  sendfile on;
  open_file_cache max=16 inactive=600s;
  open_file_cache_valid 600s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/v1/health {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header X-Content-Type-Options nosniff;
      return 200 '{"status":"ok"}\n';
    }
    location = /api/v1/settings {
      default_type application/json;
      add_header Cache-Control no-store;
      add_header X-Content-Type-Options nosniff;
      alias $settings_body;
    }
  }
}
EOF
  nginx -p "$n" -c "$n/nginx.conf" -e "$n/error.log" -g 'daemon off;' >>"$n/stdout.log" 2>&1 &
  nginx_pid=$!
  started+=("$nginx_pid")
  wait_health "$nginx_port" "$nginx_pid" || { cat "$n/error.log" >&2; exit 1; }
}
stop_nginx() {
  stop_pid "$nginx_pid"
  forget "$nginx_pid"
  nginx_pid=""
}

# Results: result[round,scenario,field].
declare -A result

# PORT SECONDS WATCH_PID LOAD...: runs one wrk per LOAD ("SCENARIO CONNECTIONS THREADS SLICE
# [PORT]", the PORT of that load's service when not PORT) at once; with WATCH_PID, samples its peak RSS and threads. wrk_lines[i] is LOAD i's result.
run_wrks() {
  local port=$1 seconds=$2 watch=$3 i tasks pids=() load scenario conns thr slice pid alive use
  shift 3
  local loads_given=("$@")
  # The peak RSS is the kernel's high-water mark of the run (reset first, where the kernel lets
  # us), read once it is over, and threads are counted from /proc/PID/task once a second:
  # reading /proc/PID/status while wrk runs would itself move the figures measured (for health
  # it tripled the service's p99 on a 15-core machine).
  [ -z "$watch" ] || echo 5 >"/proc/$watch/clear_refs" 2>/dev/null || true
  i=0
  for load in "$@"; do
    read -r scenario conns thr slice load_port <<<"$load"
    # Only the tokens the run's threads use, the file the ceilings read: a wrk thread that
    # loads all of a large seed's tokens first (a million lines each, one thread after the
    # other) starts its load seconds after the first, and the run is no longer the load asked.
    use=$tokens
    [ "$scenario" = health ] || use=$(scenario_tokens "$scenario" "${slice#*/}" "$thr")
    wrk -t"$thr" -c"$conns" -d"${seconds}s" --timeout 10s -s "$root/bench/load.lua" \
      "http://127.0.0.1:${load_port:-$port}" -- "$scenario" "$thr" "$use" "$document" "$slice" \
      >"$dir/wrk.$i.out" 2>&1 &
    pids+=($!)
    started+=($!)
    i=$((i + 1))
  done
  peak_rss=0 peak_threads=0
  # Bounded by the run's own length plus a margin for wrk's start and its timeout.
  for ((i = 0; i < seconds + 30; i++)); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 1 ] || break
    if [ -n "$watch" ]; then
      tasks=("/proc/$watch/task/"*)
      [ "${#tasks[@]}" -gt "$peak_threads" ] && peak_threads=${#tasks[@]}
    fi
    sleep 1
  done
  for pid in "${pids[@]}"; do
    stop_pid "$pid"
    forget "$pid"
  done
  [ -z "$watch" ] || peak_rss=$(status_field "$watch" VmHWM)
  wrk_lines=()
  for ((i = 0; i < $#; i++)); do
    wrk_lines[i]=$(grep '^wrk ' "$dir/wrk.$i.out" || true)
    [ -n "${wrk_lines[i]}" ] ||
      { echo "wrk gave no result for ${loads_given[i]}:" >&2; cat "$dir/wrk.$i.out" >&2; exit 1; }
  done
}
# PORT SCENARIO SECONDS [WATCH_PID]: one wrk with every connection; its result in wrk_line.
run_wrk() {
  run_wrks "$1" "$3" "${4:-}" "$2 $connections $threads 1/1"
  wrk_line=${wrk_lines[0]}
}
field() { sed -n "s/.*[ ]$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

record() {  # ROUND NAME WRK_LINE: the figures of one wrk run
  local round=$1 name=$2 line=$3 errors
  errors=$(( $(field errors_connect "$line") + $(field errors_read "$line") +
             $(field errors_write "$line") + $(field errors_status "$line") +
             $(field errors_timeout "$line") ))
  result[$round,$name,rps]=$(field rps "$line")
  result[$round,$name,p50]=$(field p50_us "$line")
  result[$round,$name,p99]=$(field p99_us "$line")
  result[$round,$name,errors]=$errors
  result[$round,$name,rss]=$peak_rss
  result[$round,$name,threads]=$peak_threads
  printf '  %-9s %10s req/s  p50 %s us  p99 %s us  errors %s\n' "$name" \
    "${result[$round,$name,rps]}" "${result[$round,$name,p50]}" "${result[$round,$name,p99]}" "$errors"
}

measure() {  # ROUND NAME PORT SCENARIO [WATCH_PID]
  local round=$1 name=$2 port=$3 scenario=$4 watch=${5:-}
  if [ "$warmup" -gt 0 ]; then run_wrk "$port" "$scenario" "$warmup"; fi
  run_wrk "$port" "$scenario" "$duration" "$watch"
  record "$round" "$name" "$wrk_line"
}

# ROUND NAME SCENARIO: the two instances at once, each with half the connections and wrk
# threads and half the users; req/s is the sum, p50 and p99 the larger of the two, errors the
# sum (peak RSS and threads are the first instance's).
measure_two() {
  local round=$1 name=$2 scenario=$3 a b
  local first="$scenario $half_connections $half_threads 1/2 $service_port"
  local second="$scenario $half_connections $half_threads 2/2 $second_port"
  if [ "$warmup" -gt 0 ]; then run_wrks "$service_port" "$warmup" "" "$first" "$second"; fi
  run_wrks "$service_port" "$duration" "$service_pid" "$first" "$second"
  a=${wrk_lines[0]} b=${wrk_lines[1]}
  record "$round" "$name" "$(awk -v a="$a" -v b="$b" 'function f(l, k,  m) {
      if (match(l, " " k "=[0-9.]+")) return substr(l, RSTART + length(k) + 2, RLENGTH - length(k) - 2); return 0 }
    BEGIN {
      printf "wrk rps=%.1f p50_us=%d p99_us=%d", f(a, "rps") + f(b, "rps"),
        (f(a, "p50_us") > f(b, "p50_us") ? f(a, "p50_us") : f(b, "p50_us")),
        (f(a, "p99_us") > f(b, "p99_us") ? f(a, "p99_us") : f(b, "p99_us"))
      split("errors_connect errors_read errors_write errors_status errors_timeout", e, " ")
      for (i = 1; i <= 5; i++) printf " %s=%d", e[i], f(a, e[i]) + f(b, e[i])
      print "" }')"
}

# ROUND PORT WATCH_PID: readers (GET settings) of one half of the users and writers (PUT) of
# the other, each half alone and then both at once.
measure_mixed() {
  local round=$1 port=$2 watch=$3
  local readers="settings $half_connections $half_threads 1/2"
  local writers="put $half_connections $half_threads 2/2"
  for load in "$readers" "$writers" "$readers|$writers"; do
    IFS='|' read -r -a loads <<<"$load"
    if [ "$warmup" -gt 0 ]; then run_wrks "$port" "$warmup" "" "${loads[@]}"; fi
    run_wrks "$port" "$duration" "$watch" "${loads[@]}"
    case "$load" in
      "$readers") record "$round" get_alone "${wrk_lines[0]}" ;;
      "$writers") record "$round" put_alone "${wrk_lines[0]}" ;;
      *) record "$round" get_mixed "${wrk_lines[0]}"
         record "$round" put_mixed "${wrk_lines[1]}" ;;
    esac
  done
}

# The tokens wrk's threads use in a scenario (bench/load.lua: each thread the first of its
# share of its slice of the users, at most maxPrepared, whose figures are repeated here), so
# that a ceiling works on the same users, and so the same pages, as the service under wrk.
scenario_tokens() {  # SCENARIO PARTS THREADS_PER_PART: prints the path of the file
  local out=$dir/tokens.$1.$2.$3.txt most
  case $1 in me|settings) most=4096 ;; *) most=256 ;; esac
  [ -s "$out" ] || awk -v parts="$2" -v thr="$3" -v most="$most" '
    NF { t[n++] = $0 }
    END {
      slice = int(n / parts); share = int(slice / thr); count = share < most ? share : most
      for (p = 0; p < parts; p++) for (i = 0; i < thr; i++)
        for (k = 0; k < count; k++) print t[p * slice + i * share + k]
    }' "$tokens" >"$out"
  echo "$out"
}

# The store thread runs the reads that wait together in runs of up to 64 and the writes in
# batches of up to 64 (kMaxReadRun, kMaxBatch in store/store_queue.hpp).
group=64
ceiling() {  # ROUND SCENARIO: one at a time, then grouped as the store thread groups them
  local line subset
  subset=$(scenario_tokens "$2" 1 "$threads")
  # On PostgreSQL: the store's statements bare on as many connections as the pool, each
  # statement kind of a group of requests in one pipeline.
  if [ "$db_kind" = postgres ]; then
    line=$("$bin/pg_ceiling" --db "$service_db" --connections "$pool" --tokens "$subset" \
      --document "$document" --scenario "$2" --warmup "$warmup" --duration "$duration")
    result[$1,sql_$2,rps]=$(field ops_per_s "$line")
    printf '  %-9s %10s ops/s (bare SQL, %s connections, pipelined)\n' "sql_$2" \
      "${result[$1,sql_$2,rps]}" "$pool"
    # One request at a time on each connection: the limit of a design that sends one
    # operation's statement and waits for its answer before the next goes out.
    line=$("$bin/pg_ceiling" --db "$service_db" --connections "$pool" --tokens "$subset" \
      --document "$document" --scenario "$2" --group 1 --warmup "$warmup" --duration "$duration")
    result[$1,grouped_$2,rps]=$(field ops_per_s "$line")
    printf '  %-9s %10s ops/s (bare SQL, %s connections, one request at a time each)\n' \
      "sql1_$2" "${result[$1,grouped_$2,rps]}" "$pool"
    if [ "$instances" = 2 ]; then  # as many connections as both instances' pools
      subset=$(scenario_tokens "$2" 2 "$half_threads")
      line=$("$bin/pg_ceiling" --db "$service_db" --connections $((pool * 2)) --tokens "$subset" \
        --document "$document" --scenario "$2" --warmup "$warmup" --duration "$duration")
      result[$1,sql2_$2,rps]=$(field ops_per_s "$line")
      printf '  %-9s %10s ops/s (bare SQL, %s connections, pipelined)\n' "sql2_$2" \
        "${result[$1,sql2_$2,rps]}" "$((pool * 2))"
    fi
    return
  fi
  line=$("$bin/sql_ceiling" --db "$db" --tokens "$subset" --document "$document" \
    --scenario "$2" --warmup "$warmup" --duration "$duration")
  result[$1,sql_$2,rps]=$(field ops_per_s "$line")
  printf '  %-13s %10s ops/s (bare SQL, one connection, one at a time)\n' "sql_$2" \
    "${result[$1,sql_$2,rps]}"
  line=$("$bin/sql_ceiling" --db "$db" --tokens "$subset" --document "$document" \
    --scenario "$2" --group "$group" --warmup "$warmup" --duration "$duration")
  result[$1,grouped_$2,rps]=$(field ops_per_s "$line")
  printf '  %-13s %10s ops/s (bare SQL, one connection, %d to a transaction)\n' \
    "grouped_$2" "${result[$1,grouped_$2,rps]}" "$group"
}

wants() { [[ ",$scenarios," == *",$1,"* ]]; }

# ---- PostgreSQL: a server of this run's own, holding the rows seeded above ----------------
service_db=$db
if [ "$db_kind" = postgres ]; then
  pg_bin=/usr/lib/postgresql/15/bin pg_dir=$dir/pg pg_port=$(free_port)
  mkdir -p "$pg_dir"
  chmod 711 "$dir"  # the server's user must reach its directory inside
  [ "$(id -u)" -ne 0 ] || chown postgres: "$pg_dir"
  (cd "$pg_dir" && as_pg "$pg_bin/initdb" -D "$pg_dir/data" -U sync -A trust -E UTF8 \
    --locale=C >"$pg_dir/initdb.log" 2>&1) || { cat "$pg_dir/initdb.log" >&2; exit 1; }
  pg_data=$pg_dir/data
  (cd "$pg_dir" && as_pg "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_dir/server.log" -w -t 60 \
    -o "-p $pg_port -k $pg_dir -c listen_addresses=127.0.0.1" start >/dev/null) ||
    { cat "$pg_dir/server.log" >&2; exit 1; }
  psql_bench() { psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U sync "$@"; }
  psql_bench -d postgres -c "CREATE DATABASE bench"
  service_db="postgresql://sync@127.0.0.1:$pg_port/bench"
  start_service  # creates the schema
  stop_service
  # Named columns: the PostgreSQL sessions table has a column of its own (seq) that it fills.
  for table in "users(id,email,name,avatar,created_at,last_seen_at)" \
    "accounts(provider,subject,user_id,email)" \
    "sessions(token_hash,user_id,device,created_at,last_used_at,device_id)" \
    "settings(user_id,version,document,device,updated_at)"; do
    columns=${table#*(} columns=${columns%)}
    sqlite3 -csv "$db" "SELECT $columns FROM ${table%%(*}" |
      psql_bench -d bench -c "\\copy $table FROM STDIN CSV"
  done
  psql_bench -d bench -c "VACUUM ANALYZE"
fi

# ---- the settings answer nginx serves ---------------------------------------------------------
if wants settings; then
  start_service
  curl -fsS -o "$settings_body" -H "Authorization: Bearer $(head -n 1 "$tokens")" \
    "http://127.0.0.1:$service_port/api/v1/settings" ||
    { echo "no settings answer from the service" >&2; exit 1; }
  # nginx's workers run as another user when it is started as root: they must read the file.
  chmod a+x "$dir"
  chmod a+r "$settings_body"
  stop_service
fi

# ---- rounds -----------------------------------------------------------------------------------
echo "database $db_kind$([ "$db_kind" = sqlite ] || echo " (pool $pool)"), users $users, documents $doc_size, $rounds round(s) of ${duration}s, wrk -t$threads" \
  "-c$connections ($real_connections connections), service I/O threads $io_threads," \
  "nginx worker_processes $nginx_workers, $cores cores"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round"
  # The ceilings run first, alone on the file, with no service open on it.
  for s in me settings put; do
    if wants "$s" || { wants mixed && [ "$s" != me ]; }; then ceiling "$round" "$s"; fi
  done
  if wants health || wants settings; then
    start_nginx
    if wants health; then measure "$round" nginx "$nginx_port" health; fi
    # The settings scenario's requests as they are: nginx ignores their Authorization.
    if wants settings; then measure "$round" nginx_settings "$nginx_port" settings; fi
    stop_nginx
  fi
  start_service
  sleep 0.5
  result[$round,idle,rss]=$(status_field "$service_pid" VmRSS)
  result[$round,idle,threads]=$(status_field "$service_pid" Threads)
  for s in health me settings put patch; do
    if wants "$s"; then measure "$round" "$s" "$service_port" "$s" "$service_pid"; fi
  done
  if wants mixed; then measure_mixed "$round" "$service_port" "$service_pid"; fi
  if [ "$instances" = 2 ]; then
    start_second
    for s in me settings put; do
      if wants "$s"; then measure_two "$round" "${s}_two" "$s"; fi
    done
    stop_second
  fi
  stop_service
done

hold_idle() {  # VAR COUNT [TOKENS]: holds COUNT idle connections on a fresh service; VAR gets the result line
  local var=$1 line
  shift
  start_service
  sleep 0.5
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  if line=$(timeout 300 "$bin/idle_connections" "$service_port" "$1" "$service_pid" "${@:2}" |
              grep '^idle '); then
    printf -v "$var" '%s' "$line"
  else
    echo "idle_connections failed: ${line:-no result}" >&2
  fi
  stop_service
}
idle_line="" streams_line=""
if [ "$idle" -gt 0 ]; then
  echo "holding $idle idle keep-alive connections on a fresh service"
  hold_idle idle_line "$idle"
fi
if [ "$streams" -gt 0 ]; then
  echo "holding $streams idle event streams on a fresh service"
  hold_idle streams_line "$streams" "$tokens"
fi

# ---- table ------------------------------------------------------------------------------------
median() {  # NAME FIELD: median over the rounds
  local r
  for ((r = 1; r <= rounds; r++)); do echo "${result[$r,$1,$2]:-0}"; done | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maximum() {
  local r
  for ((r = 1; r <= rounds; r++)); do echo "${result[$r,$1,$2]:-0}"; done | sort -g | tail -1
}
sum() {
  local r
  for ((r = 1; r <= rounds; r++)); do echo "${result[$r,$1,$2]:-0}"; done | awk '{ s += $1 } END { print s }'
}

echo
echo "users $users, documents $doc_size ($(stat -c %s "$document") bytes), $([ "$rounds" -gt 1 ] && echo "medians of $rounds rounds" || echo "1 round"), ${duration}s each, wrk $threads threads / $real_connections connections"
echo
# The second ceiling: on SQLite grouped as the store thread groups, on PostgreSQL one request at
# a time on each connection.
second=grouped
[ "$db_kind" = sqlite ] || second="one-at-a-time"
echo "| scenario | req/s | ceiling | ceiling req/s | ours / ceiling | $second ceiling req/s | ours / $second | p50 / p99 ms | peak RSS MB | threads | errors |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
row() {  # NAME LABEL CEILING_NAME CEILING_LABEL [GROUPED_CEILING_NAME]
  local rps c ratio g="-" gratio="-" p50 p99 rss thr err
  rps=$(median "$1" rps) c=$(median "$3" rps)
  ratio=$(ratio_of "$rps" "$c")
  if [ -n "${5:-}" ]; then
    g=$(median "$5" rps)
    gratio=$(ratio_of "$rps" "$g")
  fi
  p50=$(median "$1" p50) p99=$(median "$1" p99)
  rss=$(maximum "$1" rss) thr=$(maximum "$1" threads) err=$(sum "$1" errors)
  awk -v l="$2" -v r="$rps" -v cl="$4" -v c="$c" -v q="$ratio" -v g="$g" -v gq="$gratio" \
      -v a="$p50" -v b="$p99" -v m="$rss" -v t="$thr" -v e="$err" 'BEGIN {
    printf "| %s | %.0f | %s | %.0f | %s | %s | %s | %.2f / %.2f | %.1f | %d | %d |\n",
      l, r, cl, c, q, (g == "-" ? "-" : sprintf("%.0f", g)), gq, a / 1000, b / 1000, m / 1024, t, e }'
}
wants health && row health "health" nginx "nginx, fixed body from memory"
bare="same SQL bare, one connection" bare_put="same SQL bare, one commit per write"
[ "$db_kind" = sqlite ] || { bare="same SQL bare, $pool connections, pipelined"; bare_put=$bare; }
grouped() { echo "grouped_$1"; }
wants me && row me "GET /api/v1/me" sql_me "$bare" "$(grouped me)"
wants settings && row settings "GET /api/v1/settings" sql_settings "$bare" "$(grouped settings)"
wants settings && row settings "GET /api/v1/settings, beside nginx" nginx_settings \
  "nginx, the same body ($(stat -c %s "$settings_body") bytes) from memory"
wants put && row put "PUT /api/v1/settings" sql_put "$bare_put" "$(grouped put)"
wants patch && row patch "PATCH /api/v1/settings, one key" put "PUT of the whole document"
if [ "$instances" = 2 ]; then
  wants me && row me_two "GET /api/v1/me, two instances" me "one instance"
  wants settings && row settings_two "GET /api/v1/settings, two instances" settings "one instance"
  wants put && row put_two "PUT /api/v1/settings, two instances" put "one instance"
  # Beside the bare ceiling on as many connections as the two pools.
  bare2="same SQL bare, $((pool * 2)) connections, pipelined"
  wants me && row me_two "GET /api/v1/me, two instances" sql2_me "$bare2"
  wants settings && row settings_two "GET /api/v1/settings, two instances" sql2_settings "$bare2"
  wants put && row put_two "PUT /api/v1/settings, two instances" sql2_put "$bare2"
fi
if wants mixed; then
  row get_alone "GET /api/v1/settings, $half_connections readers alone" sql_settings "$bare" \
    "$(grouped settings)"
  row put_alone "PUT /api/v1/settings, $half_connections writers alone" sql_put "$bare_put" \
    "$(grouped put)"
  row get_mixed "mixed: GET, $half_connections readers beside as many writers" get_alone \
    "the readers alone"
  row put_mixed "mixed: PUT, $half_connections writers beside as many readers" put_alone \
    "the writers alone"
fi
awk -v m="$(maximum idle rss)" -v t="$(maximum idle threads)" \
  'BEGIN { printf "| idle, just started | - | - | - | - | - | - | - | %.1f | %d | - |\n", m / 1024, t }'
idle_row() {  # LINE TEXT: a row for a line of idle_connections; TEXT takes N and A
  awk -v n="$(field connections "$1")" -v a="$(field again "$1")" -v text="$2" \
      -v m="$(field rss_kb "$1")" -v b="$(field before_kb "$1")" -v t="$(field threads "$1")" \
    'BEGIN { printf "| " text ", %.2f KB each | - | - | - | - | - | - | - | %.1f | %d | - |\n", n, a, (m - b) / n, m / 1024, t }'
}
[ -z "$idle_line" ] || idle_row "$idle_line" "%d idle keep-alive connections (%d answered twice)"
[ -z "$streams_line" ] || idle_row "$streams_line" "%d idle event streams (%d still open)"
